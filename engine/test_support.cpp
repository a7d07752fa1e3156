#include "engine/test_support.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "engine/asio.h"

namespace quillnet::engine::testing {

const TestCa& testCa() {
  static const TestCa ca = [] {
    TestCa c;
    c.dir = std::filesystem::temp_directory_path() / ("qn-engine-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(c.dir);
    c.caFile = (c.dir / "ca.pem").string();
    c.certFile = (c.dir / "server.pem").string();
    c.keyFile = (c.dir / "server.key").string();
    std::string script =
        "cd '" + c.dir.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=quillnet-test-ca 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
    if (std::system(script.c_str()) != 0) ADD_FAILURE() << "openssl could not make the test CA";
    return c;
  }();
  return ca;
}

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
  return lines_;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("qn-engine-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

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
  ASSERT_TRUE(setup(options).ok());
}

DescriptorSqueeze::DescriptorSqueeze(uint16_t port, int connections, int spare) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  savedLimit_ = limit.rlim_cur;
  releaseFile_ =
      std::filesystem::temp_directory_path() / fmt::format("qn-squeeze-{}-{}", ::getpid(), port);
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
  limit.rlim_cur = 256;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) ADD_FAILURE() << "cannot lower the descriptor limit";
  holder_ = ::popen(script.c_str(), "r");
  if (!holder_ || std::fscanf(holder_, "%d", &held_) != 1) {
    ADD_FAILURE() << "the connection holder did not start";
    return;
  }
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler_.push_back(fd);
  }
  for (int i = 0; i < spare && !filler_.empty(); ++i) {
    ::close(filler_.back());
    filler_.pop_back();
  }
}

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

}  // namespace quillnet::engine::testing
