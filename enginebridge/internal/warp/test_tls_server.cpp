/*
 * Builds a short-lived certificate authority on disk and runs a TLS 1.2 HTTP echo server, so that
 * a client's handshake can be examined from the other end. An accept thread polls the listener and
 * starts one worker thread per connection; the worker handshakes, then answers requests until the
 * peer leaves or the server stops. These threads append to shared records under mutex_, and the
 * getters copy them out under the same lock. Waits for input last 50 ms at a time, so that
 * stopping_ is noticed, and the destructor joins the threads before it frees what they use.
 */
#include "enginebridge/internal/warp/test_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quillnet::enginebridge::warp::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

void writePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// Must run before X509_sign, since the signature covers the extensions. X509_add_ext stores a
// copy, so the local extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns: extensions come next and the signature
// last. A null issuer makes it self-issued, with its own subject as the issuer name.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), std::rand() + 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
  (void)issuerKey;
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& dnsNames) {
  // mkdtemp replaces the X's in place, so this has to be a writable array; afterwards it holds the
  // real folder name.
  char pattern[] = "/tmp/qn-warp-ca-XXXXXX";
  check(mkdtemp(pattern) != nullptr, "mkdtemp");
  folder_ = pattern;
  caFile_ = folder_ + "/ca.pem";
  ecCert_ = folder_ + "/ec.pem";
  ecKey_ = folder_ + "/ec-key.pem";
  rsaCert_ = folder_ + "/rsa.pem";
  rsaKey_ = folder_ + "/rsa-key.pem";

  EVP_PKEY* caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = makeCert(caKey, "Quillnet WARP test CA", nullptr, nullptr);
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(ca, caKey, EVP_sha256()) > 0, "sign CA");
  writePem(caFile_, ca);

  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  san += ",IP:127.0.0.1";
  // Takes over `key` and frees it once written. dnsNames must not be empty, as its first entry
  // becomes the common name. The CA and its key sign both leaves, so they are released only after
  // the second call.
  auto leaf = [&](EVP_PKEY* key, const std::string& certPath, const std::string& keyPath) {
    X509* cert = makeCert(key, dnsNames.front().c_str(), ca, caKey);
    addExtension(cert, ca, NID_subject_alt_name, san.c_str());
    addExtension(cert, ca, NID_ext_key_usage, "serverAuth");
    check(X509_sign(cert, caKey, EVP_sha256()) > 0, "sign leaf");
    writePem(certPath, cert);
    writeKey(keyPath, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  };
  leaf(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), ecCert_, ecKey_);
  leaf(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), rsaCert_, rsaKey_);
  X509_free(ca);
  EVP_PKEY_free(caKey);
}

TestCa::~TestCa() {
  // With an error code, a failed removal is reported there instead of thrown, which in a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

namespace {

// OpenSSL calls this for protocol messages in both directions. Only incoming handshake messages
// whose first byte is 1, a ClientHello, are kept; they start at the 4-byte handshake header,
// without the record header.
void recordHello(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  const auto* bytes = static_cast<const uint8_t*>(buf);
  if (!writeP && contentType == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == 1) {
    static_cast<TestTlsServer*>(arg)->addHello(std::vector<uint8_t>(bytes, bytes + len));
  }
}

}  // namespace

TestTlsServer::TestTlsServer(Options options) : options_(std::move(options)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Equal bounds pin the server to TLS 1.2, whatever else the hello offers.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, options_.ciphers.c_str());
  SSL_CTX_set1_groups_list(ctx, options_.groups.c_str());
  // Lets OpenSSL supply the Diffie-Hellman parameters that the DHE suites need.
  SSL_CTX_set_dh_auto(ctx, 1);
  if (!options_.tickets) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // On failure listenFd_ stays -1, so ok() is false and no thread starts.
  if (SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return;
  }
  ctx_ = ctx;
  listenFd_ = listenOnLoopbackDevice(port_);
  if (listenFd_ >= 0) thread_ = std::thread([this] { serve(); });
}

// The accept thread is joined first, so no worker can be added after the swap. The workers are
// joined without the lock because they take mutex_ themselves; holding it here could deadlock.
TestTlsServer::~TestTlsServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TestTlsServer::serve() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in local{};
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    socklen_t length = sizeof local;
    // The listener takes connections on many loopback addresses; the accepted socket's own address
    // tells which one the client dialed.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    std::lock_guard lock(mutex_);
    dialed_.push_back(std::string(text) + ":" + std::to_string(ntohs(local.sin_port)));
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void TestTlsServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_msg_callback(ssl, &recordHello);
  SSL_set_msg_callback_arg(ssl, this);
  SSL_set_fd(ssl, fd);
  // A read without data gives up after 50 ms with EAGAIN, which OpenSSL reports as WANT_READ. Both
  // loops below treat that as a chance to check stopping_ and try again.
  timeval timeout{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int accepted = -1;
  while (!stopping_) {
    accepted = SSL_accept(ssl);
    if (accepted == 1) break;
    int err = SSL_get_error(ssl, accepted);
    if (err != SSL_ERROR_WANT_READ || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
  }
  {
    std::lock_guard lock(mutex_);
    if (accepted != 1) {
      char text[256] = "handshake failed";
      // OpenSSL keeps its error queue per thread, so this is the error of this connection; the
      // default text stays when the queue is empty.
      if (unsigned long code = ERR_peek_error()) ERR_error_string_n(code, text, sizeof text);
      errors_.push_back(text);
    }
  }
  // SSL_get_error also looks at this queue, so a leftover entry would make a later timeout look
  // like a failure.
  ERR_clear_error();
  // Bytes not yet consumed: one read may end inside a request or bring several.
  std::string pending;
  while (accepted == 1 && !stopping_) {
    char buffer[4096];
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) {
      int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      break;
    }
    pending.append(buffer, static_cast<size_t>(n));
    while (true) {
      auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string head = pending.substr(0, end);
      size_t bodyLength = 0;
      auto cl = head.find("Content-Length: ");
      // "Content-Length: " is 16 characters long; without the header the body counts as empty.
      if (cl != std::string::npos) bodyLength = std::stoul(head.substr(cl + 16));
      // The 4 is the blank line's "\r\n\r\n". An incomplete body stays in `pending` until more
      // arrives.
      if (pending.size() < end + 4 + bodyLength) break;
      std::string body = pending.substr(end + 4, bodyLength);
      pending.erase(0, end + 4 + bodyLength);
      // Cuts at the second space: "POST /reg HTTP/1.1" becomes "POST /reg", and with the body {}
      // the reply is "POST /reg {}".
      std::string requestLine = head.substr(0, head.find(' ', head.find(' ') + 1));
      std::string reply = requestLine + " " + body;
      std::string response =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply;
      SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      ++requests_;
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

void TestTlsServer::addHello(std::vector<uint8_t> hello) {
  std::lock_guard lock(mutex_);
  hellos_.push_back(std::move(hello));
}

std::vector<std::vector<uint8_t>> TestTlsServer::clientHellos() {
  std::lock_guard lock(mutex_);
  return hellos_;
}

std::vector<std::string> TestTlsServer::dialedAddresses() {
  std::lock_guard lock(mutex_);
  return dialed_;
}

std::vector<std::string> TestTlsServer::handshakeErrors() {
  std::lock_guard lock(mutex_);
  return errors_;
}

}  // namespace quillnet::enginebridge::warp::testing
