/*
 * Supplies what engine tests share: a throwaway certificate authority, a local HTTP or HTTPS
 * server that answers 204, a log recorder, a temporary working directory, and tools that use up
 * descriptors and measure CPU time. testCa makes its files on first use; a TLS ProbeServer serves
 * its certificate and setupEngineForTest passes its CA file to the engine. TempDir,
 * SystemRootForTest and DescriptorSqueeze change state outside themselves and put it back in their
 * destructors, so nested ones of a kind must end in reverse order.
 */
#include "engine/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <functional>
#include <random>

#ifdef _WIN32
#include <windows.h>
// <wincrypt.h> after <windows.h>, which it needs.
#include <wincrypt.h>
// It names constants as OpenSSL names its types.
#undef X509_NAME
#undef X509_EXTENSIONS
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "engine/asio.h"

namespace quillnet::engine::testing {

namespace {

// OpenSSL objects freed at scope end.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;
using OwnedKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using OwnedCert = Owned<X509, X509_free>;

// A certificate for `key` named `cn`, valid for two days, signed by `issuer` (itself when null).
OwnedCert makeCertificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                          const char* extension, int nid) {
  OwnedCert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  // Two certificates of one issuer must not share a serial; testCa's root gets 1 and its server
  // certificate 2.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // The start lies an hour back so that a slightly slow clock does not find the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, extension);
  if (!ext || !X509_add_ext(cert.get(), ext, -1)) ADD_FAILURE() << "certificate extension";
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers the fields set above.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) ADD_FAILURE() << "sign " << cn;
  return cert;
}

// The PEM writers return 1 on success. Leaving the scope closes the BIO, which flushes the file,
// so a reader may open it as soon as this returns.
void writeFile(const std::string& path, const std::function<int(BIO*)>& write) {
  Owned<BIO, BIO_free_all> out(BIO_new_file(path.c_str(), "w"));
  if (!out || write(out.get()) != 1) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace

const TestCa& testCa() {
  // Each process's CA has a name of its own: on Windows the tests put it in the one system root
  // store, where a verifier looks issuers up by name among those of tests running beside it.
  static const TestCa ca = [] {
    TestCa c;
    const std::string id = std::to_string(std::random_device()());
    c.dir = std::filesystem::temp_directory_path() / ("qn-engine-ca-" + id);
    std::filesystem::create_directories(c.dir);
    c.caFile = (c.dir / "ca.pem").string();
    c.certFile = (c.dir / "server.pem").string();
    c.keyFile = (c.dir / "server.key").string();
    OwnedKey caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    OwnedKey serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    OwnedCert root = makeCertificate(caKey.get(), ("quillnet-test-ca-" + id).c_str(), nullptr,
                                     caKey.get(), "critical,CA:TRUE", NID_basic_constraints);
    // ProbeServer's URL holds an address, and verifiers match an address against the IP
    // alternative name, so the common name alone would not do.
    OwnedCert server = makeCertificate(serverKey.get(), "127.0.0.1", root.get(), caKey.get(),
                                       "IP:127.0.0.1", NID_subject_alt_name);
    writeFile(c.caFile, [&](BIO* out) { return PEM_write_bio_X509(out, root.get()); });
    writeFile(c.certFile, [&](BIO* out) { return PEM_write_bio_X509(out, server.get()); });
    writeFile(c.keyFile, [&](BIO* out) {
      return PEM_write_bio_PrivateKey(out, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return c;
  }();
  return ca;
}

#ifdef _WIN32
// The store is opened for each change and closed at once: a registry store writes what changed
// when its last reference goes, and a context kept from it would keep it open.
SystemRootForTest::SystemRootForTest(const std::string& caFile) {
  Owned<BIO, BIO_free_all> in(BIO_new_file(caFile.c_str(), "r"));
  OwnedCert cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  unsigned char* der = nullptr;
  int length = cert ? i2d_X509(cert.get(), &der) : -1;
  // added_ keeps the DER bytes: the destructor finds the certificate by them, and empty means that
  // there is nothing to remove.
  if (length > 0) added_.assign(reinterpret_cast<const char*>(der), size_t(length));
  OPENSSL_free(der);
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (added_.empty() || !roots ||
      !CertAddEncodedCertificateToStore(
          roots, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(added_.data()),
          DWORD(added_.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    ADD_FAILURE() << "cannot add " << caFile << " to the ROOT store";
  }
  if (roots) CertCloseStore(roots, 0);
}

SystemRootForTest::~SystemRootForTest() {
  if (added_.empty()) return;
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return;
  const CERT_CONTEXT* wanted = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(added_.data()), DWORD(added_.size()));
  const CERT_CONTEXT* found = wanted
                                  ? CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0,
                                                               CERT_FIND_EXISTING, wanted, nullptr)
                                  : nullptr;
  if (found) CertDeleteCertificateFromStore(found);  // frees `found`
  if (wanted) CertFreeCertificateContext(wanted);
  CertCloseStore(roots, 0);
}
#else
SystemRootForTest::SystemRootForTest(const std::string& caFile) {
  // Copied before setenv, which may invalidate the pointer. An unset variable leaves previous_
  // empty, so the destructor removes the variable instead of setting it to an empty string.
  if (const char* before = std::getenv("SSL_CERT_FILE")) previous_ = before;
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
}

SystemRootForTest::~SystemRootForTest() {
  if (previous_) {
    ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}
#endif

struct ProbeServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::thread thread;
};

namespace {

template <typename S>
awaitable<void> answer(S& stream, std::chrono::milliseconds delay, std::atomic<int>& requests) {
  std::string head;
  auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n",
                                                 kUseAwaitable);
  if (ec) co_return;
  // Counted before the delay, so a client that gives up waiting still shows up in the count.
  requests++;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kUseAwaitable);
  std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(reply), kUseAwaitable);
}

// Coroutines take what they use as parameters: a capturing lambda would die before its frame.
awaitable<void> serveProbe(tcp::socket socket, asio::ssl::context* tls,
                           std::chrono::milliseconds delay, std::atomic<int>& requests) {
  if (tls) {
    asio::ssl::stream<tcp::socket> secure(std::move(socket), *tls);
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kUseAwaitable);
    if (!ec) co_await answer(secure, delay, requests);
  } else {
    co_await answer(socket, delay, requests);
  }
}

awaitable<void> acceptProbes(tcp::acceptor& acceptor, asio::ssl::context* tls,
                             std::chrono::milliseconds delay, std::atomic<int>& requests) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitable);
    if (ec) co_return;
    // Each connection gets a coroutine of its own, so one waiting out its delay does not hold up
    // the next accept.
    asio::co_spawn(acceptor.get_executor(), serveProbe(std::move(socket), tls, delay, requests),
                   asio::detached);
  }
}

}  // namespace

ProbeServer::ProbeServer(bool tls, std::chrono::milliseconds delay)
    : impl_(std::make_unique<Impl>()), tls_(tls) {
  if (tls) {
    impl_->tls.use_certificate_chain_file(testCa().certFile);
    impl_->tls.use_private_key_file(testCa().keyFile, asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which can be read back once bind has run. Listening
  // starts in the constructor, so a client may connect at once, even before the thread accepts.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io,
                 acceptProbes(impl_->acceptor, tls ? &impl_->tls : nullptr, delay, requests_),
                 asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ProbeServer::~ProbeServer() {
  // Stop before join: the accept loop keeps io.run busy, so joining first would wait forever.
  impl_->io.stop();
  impl_->thread.join();
}

std::string ProbeServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

void RecordingSink::WriteMessage(uint8_t, std::string message) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(message));
}

std::vector<std::string> RecordingSink::lines() {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can go through it while other threads add
  // lines.
  return lines_;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("qn-engine-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

// Leaves the directory before deleting it, since Windows does not remove a process's current
// directory. Errors are dropped because a destructor must not throw.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void setupEngineForTest(const std::filesystem::path& dir) {
  SetupOptions options;
  options.basePath = dir.string();
  options.workingPath = (dir / "Working").string();
  options.tempPath = (dir / "Working" / "Caches").string();
  options.commandPort = 0;
  options.probeCaFile = testCa().caFile;
  // A fatal assertion returns from this function only; the calling test runs on unless it checks
  // for the failure itself.
  ASSERT_TRUE(setup(options).ok());
}

#ifndef _WIN32
// Order matters: the soft limit is lowered, the holder starts and reports, and then the
// descriptors left are filled. The connections live in another process so that their client ends
// do not count against the limit here.
DescriptorSqueeze::DescriptorSqueeze(uint16_t port, int connections, int spare) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  savedLimit_ = limit.rlim_cur;
  releaseFile_ =
      std::filesystem::temp_directory_path() / fmt::format("qn-squeeze-{}-{}", ::getpid(), port);
  // A file left from an earlier run with the same process id and port would release the holder at
  // once.
  std::filesystem::remove(releaseFile_);
  // The holder raises its own limit, connects, reports how many it holds and keeps them until
  // the release file appears.
  std::string script = fmt::format(
      "python3 -c 'import os, resource, socket, time\n"
      "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
      "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
      "held = []\n"
      "for _ in range({}):\n"
      "    try: held.append(socket.create_connection((\"127.0.0.1\", {}), 2))\n"
      "    except OSError: break\n"
      "print(len(held), flush=True)\n"
      "while not os.path.exists(\"{}\"): time.sleep(0.05)\n'",
      connections, port, releaseFile_.string());
  // Lowers the soft limit only; the unchanged hard limit lets release raise it again and lets the
  // holder, which inherits both, lift its own.
  limit.rlim_cur = 256;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) ADD_FAILURE() << "cannot lower the descriptor limit";
  holder_ = ::popen(script.c_str(), "r");
  // Blocks until the holder prints its count, so the connections stand before filling starts;
  // held_ can be smaller than connections if one fails.
  if (!holder_ || std::fscanf(holder_, "%d", &held_) != 1) {
    ADD_FAILURE() << "the connection holder did not start";
    return;
  }
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler_.push_back(fd);
  }
  // With spare at 2, two more descriptors can be opened and the third fails, provided nothing else
  // in the process opens or closes one meanwhile.
  for (int i = 0; i < spare && !filler_.empty(); ++i) {
    ::close(filler_.back());
    filler_.pop_back();
  }
}

// The filler goes first because creating the release file needs a free descriptor. pclose waits
// for the holder to exit, so the file must exist before that call and may be removed only after
// it. The members are reset on the way, which makes a second call, such as the destructor's, do
// nothing.
void DescriptorSqueeze::release() {
  for (int fd : filler_) ::close(fd);
  filler_.clear();
  if (holder_) {
    std::FILE* touch = std::fopen(releaseFile_.c_str(), "w");
    if (touch) std::fclose(touch);
    ::pclose(holder_);
    holder_ = nullptr;
    std::filesystem::remove(releaseFile_);
  }
  if (savedLimit_) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = savedLimit_;
    setrlimit(RLIMIT_NOFILE, &limit);
    savedLimit_ = 0;
  }
}

DescriptorSqueeze::~DescriptorSqueeze() { release(); }

// Sums user and system time over all threads of the process. The calling thread sleeps meanwhile
// and adds next to nothing, so a high figure points to another thread that keeps running; the
// result is cut to whole milliseconds.
std::chrono::milliseconds cpuTimeDuring(std::chrono::milliseconds period) {
  auto used = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  auto before = used();
  std::this_thread::sleep_for(period);
  return std::chrono::duration_cast<std::chrono::milliseconds>(used() - before);
}

#endif  // _WIN32

}  // namespace quillnet::engine::testing
