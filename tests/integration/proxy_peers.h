#pragma once

// Real proxy servers for the integration tests: each runs as a child process on a free loopback
// port with a configuration the test writes, its output kept in a log file that tests read to
// prove traffic crossed it. Also a TCP and UDP echo server, and an instance of outbounds to run
// traffic through.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/child_process.h"
#include "engine/asio.h"
#include "engine/instance.h"

namespace quillnet::engine::testing {

// An instance built from outbounds only, running on its own engine thread.
class Engine {
 public:
  explicit Engine(const nlohmann::json& outbounds);
  const std::string& error() const { return error_; }
  Outbound& outbound(const std::string& tag) { return *instance_->outbound(tag); }
  Instance& instance() { return *instance_; }
  // Runs a coroutine on the engine's loop and waits for it.
  template <typename T>
  T run(awaitable<T> op) {
    // A future needs a default-constructible value; Result has none.
    auto wrapped = [](awaitable<T> op) -> awaitable<std::optional<T>> {
      co_return co_await std::move(op);
    };
    return std::move(
        *asio::co_spawn(instance_->context().io, wrapped(std::move(op)), asio::use_future).get());
  }

 private:
  std::string error_;
  std::unique_ptr<Instance> instance_;
};

// `op`, or "timed out" after `limit`.
template <typename T>
awaitable<Result<T>> bounded(awaitable<Result<T>> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || deadline.async_wait(kUseAwaitable));
  if (outcome.index() == 1) co_return Error("timed out");
  co_return std::move(std::get<0>(outcome));
}

// Sends `payload` to the echo server at `to` through the outbound and reads it back, within
// `limit`.
awaitable<Result<std::string>> tcpEcho(Outbound& out, Destination to, std::string payload,
                                       std::chrono::milliseconds limit = std::chrono::seconds(5));

// `n` bytes that do not repeat in any short period.
std::string randomText(std::size_t n);

// A loopback port that was free for both TCP and UDP a moment ago.
uint16_t freePort();

// Whether an executable of that name is on PATH.
bool haveBinary(const std::string& name);

class PeerProcess {
 public:
  // Starts argv[0] with its output in `logFile`, and waits (up to 5 s) until it accepts TCP
  // connections on `port`. started() tells whether it did. Ended (SIGTERM, SIGKILL after 1 s)
  // when destroyed.
  PeerProcess(std::vector<std::string> argv, std::filesystem::path logFile, uint16_t port);
  ~PeerProcess();
  bool started() const { return started_; }
  // The log that tests read: the output, unless the server writes its own file (v2ray's access
  // log).
  void setLogFile(std::filesystem::path file) { logFile_ = std::move(file); }
  std::string log() const;
  // Waits up to 3 s for `needle` in the log.
  bool waitForLog(const std::string& needle) const;
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<quillnet::testing::ChildProcess> child_;
  std::filesystem::path logFile_;
  uint16_t port_;
  bool started_ = false;
};

// Echoes TCP streams and UDP datagrams on one loopback port; counts what it saw.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t port() const { return port_; }
  int tcpConnections() const { return tcp_.load(); }
  int udpPackets() const { return udp_.load(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  udp::socket socket_{io_};
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<int> tcp_{0}, udp_{0};
};

// An HTTP server (plain, or TLS with the test CA) that answers each request in pieces with pauses
// between them: the head, then the body in `bodyPieces` writes, as servers that flush their
// headers before the body do. Each piece is its own TLS record; with a pause each leaves in its
// own segment, with no pause all of a reply leaves in one.
class SplitReplyServer {
 public:
  SplitReplyServer(bool tls, std::string body, int bodyPieces, std::chrono::milliseconds pause);
  ~SplitReplyServer();
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
};

// A listener that accepts TCP connections and never answers.
class SilentServer {
 public:
  SilentServer();
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
};

}  // namespace quillnet::engine::testing
