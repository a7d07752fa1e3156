#pragma once

// Byte streams and packet connections as outbounds hand them out. Every protocol layer wraps
// these, so the interface is small and virtual; the Asio-style async_read_some/async_write_some
// let asio::ssl and the composed read/write helpers run over any of them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/asio.h"

namespace quillnet::engine {

// Where a connection goes: a host name or an address literal, and a port.
struct Destination {
  std::string host;
  uint16_t port = 0;
  std::string str() const;
};

// How a dialer finds the addresses of a host name.
using NameResolver =
    std::function<awaitable<Result<std::vector<asio::ip::address>>>(const std::string& host)>;

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = Stream;

  virtual ~Stream() = default;
  virtual executor_type get_executor() = 0;
  // One read or write of at most the buffer's size. Cancellation of the handler's slot is
  // honoured where the transport supports it.
  virtual void readSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void writeSome(asio::const_buffer buffer, IoHandler handler) = 0;
  // Closes both directions; pending operations complete with an error.
  virtual void close() = 0;
  // Signals the end of what this side writes; reading goes on.
  virtual void shutdownWrite() { close(); }

  lowest_layer_type& lowest_layer() { return *this; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          readSome(firstBuffer<asio::mutable_buffer>(b), IoHandler(std::move(handler)));
        },
        token, buffers);
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          writeSome(firstBuffer<asio::const_buffer>(b), IoHandler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  template <typename B, typename Buffers>
  static B firstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      B b(*it);
      if (b.size() != 0) return b;
    }
    return B();
  }
};

using StreamPtr = std::unique_ptr<Stream>;

// A stream over a connected TCP socket.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() override { return socket_.get_executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    socket_.async_write_some(buffer, std::move(handler));
  }
  void close() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  void shutdownWrite() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket socket_;
};

// A datagram connection: each send and receive is one packet with its peer.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual awaitable<Result<std::size_t>> receiveFrom(asio::mutable_buffer buffer,
                                                     Destination& from) = 0;
  virtual awaitable<Status> sendTo(asio::const_buffer buffer, const Destination& to) = 0;
  virtual void close() = 0;
};

using PacketConnPtr = std::unique_ptr<PacketConn>;

}  // namespace quillnet::engine
