/*
 * Provides both ends of a proxy test: an engine instance that sends traffic, and the servers and
 * child processes that receive it. The in-process servers bind a loopback port in their
 * constructors, so the port is known before a test dials. EchoServer and SplitReplyServer then run
 * their coroutines on a thread of their own until the destructor stops the loop and joins it.
 * Their counters are atomic because the test reads them from another thread.
 */
#include "tests/integration/proxy_peers.h"

#include <fstream>
#include <sstream>

#include "engine/options.h"
#include "engine/test_support.h"

namespace quillnet::engine::testing {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Failures end up in error_ instead of being thrown. When the options or the creation fail,
// instance_ stays null, so check error() before outbound(), instance() or run(), which dereference
// it.
Engine::Engine(const nlohmann::json& outbounds) {
  nlohmann::json doc = {{"log", {{"level", "error"}}}, {"outbounds", outbounds}};
  auto options = readOptions(doc.dump());
  if (!options.ok()) {
    error_ = options.error().message();
    return;
  }
  auto instance = Instance::create(std::move(*options), nullptr);
  if (!instance.ok()) {
    error_ = instance.error().message();
    return;
  }
  instance_ = std::move(*instance);
  if (auto status = instance_->start(); !status.ok()) error_ = status.error().message();
}

namespace {

awaitable<error_code> writeAll(Stream& s, const std::string& data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kUseAwaitable);
  co_return ec;
}

// Reads exactly into.size() bytes, so the caller sizes the string first.
awaitable<error_code> readAll(Stream& s, std::string& into) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(into), kUseAwaitable);
  co_return ec;
}

awaitable<Result<std::string>> tcpEchoBody(Outbound& out, Destination to, std::string payload) {
  auto stream = co_await out.dialTcp(to);
  if (!stream.ok()) co_return stream.error();
  Stream& s = **stream;
  std::string got(payload.size(), '\0');
  // Both directions run at once: the server echoes while it still receives, and a large payload
  // written in full before any read could fill the buffers both ways and stall. Errors come back
  // as values, so a failed write does not cancel the read; the limit in tcpEcho() bounds that
  // wait.
  auto [wec, rec] = co_await (writeAll(s, payload) && readAll(s, got));
  s.close();
  if (wec) co_return Error("write: " + wec.message());
  if (rec) co_return Error("read: " + rec.message());
  co_return got;
}

}  // namespace

awaitable<Result<std::string>> tcpEcho(Outbound& out, Destination to, std::string payload,
                                       std::chrono::milliseconds limit) {
  co_return co_await bounded(tcpEchoBody(out, std::move(to), std::move(payload)), limit);
}

std::string randomText(std::size_t n) {
  std::string out(n, '\0');
  // A xorshift generator with a fixed seed: equal sizes give equal bytes, and a shorter text is
  // the beginning of a longer one. The seed must not be zero, since zero would stay zero.
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

uint16_t freePort() {
  asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Port 0 lets the system choose a TCP port, which stays held while UDP tries the same number.
    // Both sockets close on return, so the port is free but not reserved. After 50 failed attempts
    // the result is 0.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    uint16_t port = acceptor.local_endpoint().port();
    udp::socket socket(io);
    error_code ec;
    socket.open(udp::v4(), ec);
    socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    // One check covers both calls, since bind fails on a socket that did not open.
    if (!ec) return port;
  }
  return 0;
}

bool haveBinary(const std::string& name) { return quillnet::testing::haveProgram(name); }

PeerProcess::PeerProcess(std::vector<std::string> argv, std::filesystem::path logFile,
                         uint16_t port)
    : logFile_(logFile), port_(port) {
  // logFile_ took its copy in the initializer list, before the path is moved away here.
  auto child = quillnet::testing::ChildProcess::start(
      {.argv = std::move(argv),
       .output = quillnet::testing::ChildOptions::Output::LogFile,
       .logFile = std::move(logFile)});
  if (!child) return;
  child_ = std::move(*child);
  asio::io_context io;
  // Polls 250 times at 20 ms, with a new socket for each attempt. A child that has exited ends the
  // wait early. The successful probe is a real connection, which the server may log.
  for (int i = 0; i < 250 && !started_; ++i) {
    tcp::socket probe(io);
    error_code ec;
    probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    if (!ec) {
      started_ = true;
      break;
    }
    if (!child_->running()) break;
    std::this_thread::sleep_for(20ms);
  }
}

PeerProcess::~PeerProcess() {
  if (child_) child_->stop(1s);
}

std::string PeerProcess::log() const {
  std::ifstream in(logFile_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Searches the whole log each time, so a line written before the call matches as well.
bool PeerProcess::waitForLog(const std::string& needle) const {
  for (int i = 0; i < 150; ++i) {
    if (log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

namespace {

awaitable<void> echoStream(tcp::socket socket) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), kUseAwaitable);
    // Echoes what arrived before looking at the read error, so bytes delivered together with an
    // error are still returned.
    if (n > 0) {
      auto [wec, w] =
          co_await asio::async_write(socket, asio::buffer(buffer.data(), n), kUseAwaitable);
      if (wec) co_return;
    }
    if (rec) co_return;
  }
}

awaitable<void> acceptEchoes(tcp::acceptor& acceptor, std::atomic<int>& count) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitable);
    if (ec) co_return;
    // Counted before the echo starts, so a client that has its bytes back is already in the count.
    ++count;
    asio::co_spawn(acceptor.get_executor(), echoStream(std::move(socket)), asio::detached);
  }
}

awaitable<void> echoDatagrams(udp::socket& socket, std::atomic<int>& count) {
  // Large enough for any UDP datagram, so none is cut. The single buffer can be reused because
  // each reply is awaited before the next receive.
  std::array<char, 65536> buffer;
  for (;;) {
    udp::endpoint peer;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), peer, kUseAwaitable);
    if (ec) co_return;
    ++count;
    co_await socket.async_send_to(asio::buffer(buffer.data(), n), peer, kUseAwaitable);
  }
}

struct SplitReply {
  std::string body;
  int pieces;
  std::chrono::milliseconds pause;
};

// A socket whose writes, once corked, are held until flush(): what TLS writes as several records
// can leave in one segment, so that the reader receives them together.
class CorkedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket;
  explicit CorkedSocket(tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_; }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // Once corked, a write is copied to pending_ and reported as complete though nothing has left
    // yet. The copy is needed because the caller may release its buffers on completion. The
    // handler is posted, since Asio does not allow it to run inside the initiating call.
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!corked_) return socket_.async_write_some(b, std::move(handler));
          std::size_t n = asio::buffer_size(b);
          std::size_t at = pending_.size();
          pending_.resize(at + n);
          asio::buffer_copy(asio::buffer(pending_.data() + at, n), b);
          asio::post(socket_.get_executor(),
                     [h = std::move(handler), n]() mutable { std::move(h)(error_code(), n); });
        },
        token, buffers);
  }
  // Holds writes back from now on (the TLS handshake goes out as it comes).
  void cork() { corked_ = true; }
  // No write may run during a flush: appending to pending_ could move the memory being sent. The
  // pending bytes are dropped even when sending fails.
  awaitable<error_code> flush() {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(pending_), kUseAwaitable);
    pending_.clear();
    co_return ec;
  }

 private:
  tcp::socket socket_;
  std::string pending_;
  bool corked_ = false;
};

// Each piece leaves on its own after a pause; with no pause, all of a reply leaves at once.
template <typename S>
awaitable<void> answerInPieces(S& stream, CorkedSocket& socket, const SplitReply& reply,
                               std::atomic<int>& requests) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Starts empty for each request, so bytes read past the blank line are dropped; a client has
    // to wait for the reply before it sends the next request.
    std::string request;
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(request),
                                                   "\r\n\r\n", kUseAwaitable);
    if (ec) co_return;
    ++requests;
    socket.cork();
    std::vector<std::string> pieces = {
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
        "Content-Length: " +
        std::to_string(reply.body.size()) + "\r\n\r\n"};
    // Rounds up, so the last piece may be shorter: 61 bytes in 2 pieces gives 31 and 30. Small
    // bodies can yield fewer pieces than asked: 5 bytes in 4 gives a step of 2, hence 3 pieces.
    // `pieces` must be above zero.
    std::size_t step = (reply.body.size() + reply.pieces - 1) / reply.pieces;
    for (std::size_t at = 0; at < reply.body.size(); at += step) {
      pieces.push_back(reply.body.substr(at, step));
    }
    for (const auto& piece : pieces) {
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(piece), kUseAwaitable);
      if (wec) co_return;
      if (reply.pause.count() == 0) continue;
      if (co_await socket.flush()) co_return;
      asio::steady_timer timer(executor, reply.pause);
      co_await timer.async_wait(kUseAwaitable);
    }
    // With no pause this sends the head and the body together; with one, each piece has already
    // been flushed and nothing is pending.
    if (co_await socket.flush()) co_return;
  }
}

awaitable<void> serveInPieces(tcp::socket socket, asio::ssl::context* tls,
                              std::shared_ptr<SplitReply> reply, std::atomic<int>& requests) {
  // Without this, Nagle's algorithm could hold a small piece back until the previous one is
  // acknowledged, and join pieces meant to arrive apart.
  socket.set_option(tcp::no_delay(true));
  CorkedSocket corked(std::move(socket));
  if (tls) {
    // TLS holds the socket by reference, so answerInPieces() can write records through `secure`
    // and flush the same socket beneath it.
    asio::ssl::stream<CorkedSocket&> secure(corked, *tls);
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, kUseAwaitable);
    if (ec) co_return;
    co_await answerInPieces(secure, corked, *reply, requests);
  } else {
    co_await answerInPieces(corked, corked, *reply, requests);
  }
}

awaitable<void> acceptSplitReplies(tcp::acceptor& acceptor, asio::ssl::context* tls,
                                   std::shared_ptr<SplitReply> reply, std::atomic<int>& requests) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitable);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serveInPieces(std::move(socket), tls, reply, requests),
                   asio::detached);
  }
}

}  // namespace

SplitReplyServer::SplitReplyServer(bool tls, std::string body, int bodyPieces,
                                   std::chrono::milliseconds pause) {
  if (tls) {
    tls_.use_certificate_chain_file(testCa().certFile);
    tls_.use_private_key_file(testCa().keyFile, asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  auto reply = std::make_shared<SplitReply>(SplitReply{std::move(body), bodyPieces, pause});
  asio::co_spawn(io_, acceptSplitReplies(acceptor_, tls ? &tls_ : nullptr, reply, requests_),
                 asio::detached);
  // Started after co_spawn, because run() returns at once when the loop has no work.
  thread_ = std::thread([this] { io_.run(); });
}

SplitReplyServer::~SplitReplyServer() {
  // Makes run() return even with connections open, so that join() does not wait for clients to
  // leave.
  io_.stop();
  thread_.join();
}

EchoServer::EchoServer() {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  socket_.open(udp::v4());
  // UDP takes the number the system gave TCP, so one port() serves both; bind throws if it is
  // taken.
  socket_.bind(udp::endpoint(asio::ip::address_v4::loopback(), port_));
  asio::co_spawn(io_, acceptEchoes(acceptor_, tcp_), asio::detached);
  asio::co_spawn(io_, echoDatagrams(socket_, udp_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

EchoServer::~EchoServer() {
  io_.stop();
  thread_.join();
}

// Nothing calls accept or runs io_. The system completes TCP handshakes from the listen queue, so
// a client connects and then receives no bytes.
SilentServer::SilentServer() {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
}

}  // namespace quillnet::engine::testing
