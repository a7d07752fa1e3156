#include "engine/inbound.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <memory>

#include "common/descriptors.h"

namespace quillnet::engine {
namespace {

using namespace asio::experimental::awaitable_operators;

// Copies one direction of a relayed connection until the reader ends, then ends the writer's
// side (half-close). Two buffers: the next one is read while the previous is written, so neither
// socket waits for the other. Plain handlers rather than a coroutine step per operation, as this
// loop carries every byte. Counts every byte written. The pending operations own the pump and
// the pump owns the waiting caller's handler, so a loop that is torn down with work pending
// frees all of it. Buffers start small and grow once a read fills one: the many connections that
// carry a little hold little, a bulk transfer moves large blocks. Large means 256 KiB: a read
// from a local socket then takes what a bulk upload has queued in one call (64 KiB took about a
// fifth more CPU per byte), and pages a read never reaches are never touched.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  static constexpr std::size_t kFirstSize = 16 * 1024, kBulkSize = 256 * 1024;
  using Done = asio::any_completion_handler<void()>;

  Pump(Stream& from, Stream& to, std::atomic<int64_t>& total, Done done)
      : from_(from), to_(to), total_(total), done_(std::move(done)) {}

  void step() {
    // Buffers fill in turn and are written in the same order.
    if (!writing_ && !failed_ && buffers_[writeIndex_].size > 0) startWrite(writeIndex_);
    if (!reading_ && !ended_ && !failed_ && buffers_[readIndex_].size == 0) startRead(readIndex_);
    if (!reading_ && !writing_ && (failed_ || ended_) && done_) {
      to_.shutdownWrite();
      auto done = std::move(done_);
      std::move(done)();
    }
  }

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0, size = 0, written = 0;
  };

  // A read that (nearly) fills its buffer marks a bulk transfer. Nearly: a stream of sealed
  // chunks hands out whole chunks only, so a 16 KiB buffer takes one chunk and a few bytes less.
  static bool fillsBuffer(std::size_t n, std::size_t capacity) {
    return n >= capacity - capacity / 4;
  }

  void startRead(int index) {
    Buffer& buffer = buffers_[index];
    // On first use (a direction that never carries data holds one buffer, not two), and again
    // once the size grew; the buffer is empty whenever a read starts.
    if (buffer.capacity < bufferSize_) {
      buffer.data = std::make_unique_for_overwrite<char[]>(bufferSize_);
      buffer.capacity = bufferSize_;
    }
    reading_ = true;
    from_.readSome(
        asio::buffer(buffer.data.get(), buffer.capacity),
        asio::bind_cancellation_slot(
            readCancel_.slot(), [self = shared_from_this(), index](error_code ec, std::size_t n) {
              self->readCancel_.slot().clear();
              self->reading_ = false;
              if (self->fillsBuffer(n, self->buffers_[index].capacity)) {
                self->bufferSize_ = kBulkSize;
              }
              if (n > 0) {
                self->buffers_[index].size = n;
                self->buffers_[index].written = 0;
                self->readIndex_ = index ^ 1;
              }
              if (ec) self->ended_ = true;
              self->step();
            }));
  }

  void startWrite(int index) {
    Buffer& buffer = buffers_[index];
    writing_ = true;
    to_.writeSome(asio::buffer(buffer.data.get() + buffer.written, buffer.size - buffer.written),
                  [self = shared_from_this(), index](error_code ec, std::size_t n) {
                    Buffer& buffer = self->buffers_[index];
                    self->writing_ = false;
                    self->total_ += static_cast<int64_t>(n);
                    buffer.written += n;
                    if (ec) {
                      // Nothing more can be delivered: stop reading as well.
                      self->failed_ = true;
                      if (self->reading_) {
                        self->readCancel_.emit(asio::cancellation_type::terminal);
                      }
                    } else if (buffer.written == buffer.size) {
                      buffer.size = 0;
                      self->writeIndex_ = index ^ 1;
                    }
                    self->step();
                  });
  }

  Stream& from_;
  Stream& to_;
  std::atomic<int64_t>& total_;
  Done done_;
  std::array<Buffer, 2> buffers_;
  std::size_t bufferSize_ = kFirstSize;
  int readIndex_ = 0, writeIndex_ = 0;
  bool reading_ = false, writing_ = false, ended_ = false, failed_ = false;
  asio::cancellation_signal readCancel_;
};

awaitable<void> copyCounted(Stream& from, Stream& to, std::atomic<int64_t>& total) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        std::make_shared<Pump>(from, to, total, Pump::Done(std::move(handler)))->step();
      },
      asio::use_awaitable);
}

class ListenInbound final : public Inbound {
 public:
  ListenInbound(Instance& instance, const InboundOptions& options)
      : instance_(instance), options_(options), acceptor_(instance.context().io) {}

  Status start() override {
    error_code ec;
    auto address =
        asio::ip::make_address(options_.listen.empty() ? "127.0.0.1" : options_.listen, ec);
    if (ec) return errorf("inbound {}: invalid listen address: {}", options_.tag, options_.listen);
    tcp::endpoint endpoint(address, options_.listenPort);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errorf("inbound {}: listen {}: {}", options_.tag, endpoint.port(), ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    asio::co_spawn(instance_.context().io, acceptLoop(), asio::detached);
    return Status();
  }
  void close() override {
    error_code ignored;
    acceptor_.close(ignored);
  }
  uint16_t port() const override { return port_; }
  const std::string& tag() const override { return options_.tag; }

 private:
  awaitable<void> acceptLoop() {
    auto pause = instance_.context().makeTimer();
    while (acceptor_.is_open()) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseAwaitable);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
        if (acceptShouldPause(ec)) {
          pause->expires_after(kAcceptPause);
          co_await pause->async_wait(kUseAwaitable);
        }
        continue;
      }
      // As on the outbound side: relayed writes go out at once, not held for coalescing.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(instance_.context().io, serve(std::make_unique<TcpStream>(std::move(socket))),
                     asio::detached);
    }
  }

  awaitable<void> serve(StreamPtr client) {
    uint8_t first = 0;
    auto [ec, n] = co_await asio::async_read(*client, asio::buffer(&first, 1), kUseAwaitable);
    if (ec) co_return;
    if (first == 0x05 && options_.type != "http") {
      co_await serveSocks(std::move(client));
    } else if (first != 0x05 && options_.type != "socks") {
      co_await serveHttp(std::move(client), static_cast<char>(first));
    }
  }

  // SOCKS5, no authentication, CONNECT only.
  awaitable<void> serveSocks(StreamPtr client) {
    uint8_t count = 0;
    auto [e1, n1] = co_await asio::async_read(*client, asio::buffer(&count, 1), kUseAwaitable);
    if (e1) co_return;
    std::array<uint8_t, 255> methods{};
    auto [e2, n2] =
        co_await asio::async_read(*client, asio::buffer(methods.data(), count), kUseAwaitable);
    if (e2) co_return;
    bool noAuth =
        std::find(methods.begin(), methods.begin() + count, 0x00) != methods.begin() + count;
    std::array<uint8_t, 2> choice = {0x05, static_cast<uint8_t>(noAuth ? 0x00 : 0xff)};
    auto [e3, n3] = co_await asio::async_write(*client, asio::buffer(choice), kUseAwaitable);
    if (e3 || !noAuth) co_return;
    std::array<uint8_t, 4> head{};
    auto [e4, n4] = co_await asio::async_read(*client, asio::buffer(head), kUseAwaitable);
    if (e4 || head[0] != 0x05) co_return;
    Destination to;
    if (head[3] == 0x01 || head[3] == 0x04) {
      std::array<uint8_t, 16> raw{};
      size_t len = head[3] == 0x01 ? 4 : 16;
      auto [e5, n5] =
          co_await asio::async_read(*client, asio::buffer(raw.data(), len), kUseAwaitable);
      if (e5) co_return;
      if (len == 4) {
        to.host = asio::ip::address_v4({raw[0], raw[1], raw[2], raw[3]}).to_string();
      } else {
        to.host = asio::ip::address_v6(raw).to_string();
      }
    } else if (head[3] == 0x03) {
      uint8_t len = 0;
      auto [e5, n5] = co_await asio::async_read(*client, asio::buffer(&len, 1), kUseAwaitable);
      if (e5 || len == 0) co_return;
      to.host.resize(len);
      auto [e6, n6] = co_await asio::async_read(*client, asio::buffer(to.host), kUseAwaitable);
      if (e6) co_return;
    } else {
      co_await reply(*client, 0x08);
      co_return;
    }
    std::array<uint8_t, 2> port{};
    auto [e7, n7] = co_await asio::async_read(*client, asio::buffer(port), kUseAwaitable);
    if (e7) co_return;
    to.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    if (head[1] != 0x01) {  // only CONNECT
      co_await reply(*client, 0x07);
      co_return;
    }
    std::vector<std::string> chain;
    auto remote = co_await dialRouted(instance_, options_.tag, to, chain);
    if (!remote.ok()) {
      co_await reply(*client, 0x05);
      co_return;
    }
    if (!co_await reply(*client, 0x00)) co_return;
    co_await relay(instance_, std::move(client), std::move(*remote), std::move(chain));
  }

  static awaitable<bool> reply(Stream& client, uint8_t code) {
    std::array<uint8_t, 10> answer = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(answer), kUseAwaitable);
    co_return !ec;
  }

  // HTTP proxy, CONNECT only (a tunnel to host:port).
  awaitable<void> serveHttp(StreamPtr client, char first) {
    std::string head(1, first);
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(head, 8192),
                                                   "\r\n\r\n", kUseAwaitable);
    if (ec) co_return;
    auto respond = [&](std::string_view status) -> awaitable<void> {
      std::string text = fmt::format("HTTP/1.1 {}\r\nConnection: close\r\n\r\n", status);
      co_await asio::async_write(*client, asio::buffer(text), kUseAwaitable);
    };
    if (!head.starts_with("CONNECT ")) {
      co_await respond("405 Method Not Allowed");
      co_return;
    }
    auto end = head.find(' ', 8);
    std::string authority = head.substr(8, end == std::string::npos ? 0 : end - 8);
    auto colon = authority.rfind(':');
    if (colon == std::string::npos || colon + 1 >= authority.size()) {
      co_await respond("400 Bad Request");
      co_return;
    }
    Destination to;
    to.host = authority.substr(0, colon);
    if (to.host.size() > 2 && to.host.front() == '[' && to.host.back() == ']') {
      to.host = to.host.substr(1, to.host.size() - 2);
    }
    unsigned port = 0;
    auto digits = std::string_view(authority).substr(colon + 1);
    auto [p, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (perr != std::errc() || p != digits.data() + digits.size() || port == 0 || port > 65535) {
      co_await respond("400 Bad Request");
      co_return;
    }
    to.port = static_cast<uint16_t>(port);
    std::vector<std::string> chain;
    auto remote = co_await dialRouted(instance_, options_.tag, to, chain);
    if (!remote.ok()) {
      co_await respond("502 Bad Gateway");
      co_return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(*client, asio::buffer(ok), kUseAwaitable);
    if (wec) co_return;
    // Bytes the client sent right behind its request belong to the tunnel.
    std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (!early.empty()) {
      auto [eec, en] = co_await asio::async_write(**remote, asio::buffer(early), kUseAwaitable);
      if (eec) co_return;
      instance_.context().traffic.uplinkTotal += static_cast<int64_t>(en);
    }
    co_await relay(instance_, std::move(client), std::move(*remote), std::move(chain));
  }

  Instance& instance_;
  InboundOptions options_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

}  // namespace

std::unique_ptr<Inbound> makeListenInbound(Instance& instance, const InboundOptions& options) {
  return std::make_unique<ListenInbound>(instance, options);
}

awaitable<Result<StreamPtr>> dialRouted(Instance& instance, const std::string& inbound,
                                        const Destination& to, std::vector<std::string>& chain) {
  Outbound* outbound = instance.route(inbound, to, "tcp", chain);
  auto remote = co_await outbound->dialTcp(to);
  if (!remote.ok()) {
    instance.context().log(LogLevel::Error,
                           fmt::format("outbound/{}[{}]: dial {}: {}", outbound->type(),
                                       outbound->tag(), to.str(), remote.error().message()));
  }
  co_return remote;
}

awaitable<void> relay(Instance& instance, StreamPtr client, StreamPtr remote,
                      std::vector<std::string> chain) {
  auto& ctx = instance.context();
  Stream* c = client.get();
  Stream* r = remote.get();
  uint64_t id = ctx.tracker.add({std::move(chain), [c, r] {
                                   c->close();
                                   r->close();
                                 }});
  co_await (copyCounted(*c, *r, ctx.traffic.uplinkTotal) &&
            copyCounted(*r, *c, ctx.traffic.downlinkTotal));
  ctx.tracker.remove(id);
  c->close();
  r->close();
}

}  // namespace quillnet::engine
