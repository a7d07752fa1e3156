#pragma once

// The reads and writes of a stream whose connection runs on a library's callbacks (HTTP/2,
// QUIC): the operation that waits for the connection, and the received bytes a read takes.
// Engine sources only.

#include <cstring>
#include <optional>

#include "engine/proto/common.h"

namespace quillnet::engine::proxy {

// A read or write waiting for the connection; its handler's cancellation ends it. The handler
// runs through the executor, never inside the call that completes it. Must not move while
// waiting.
class PendingIo {
 public:
  bool waiting() const { return handler_.has_value(); }

  void start(asio::any_io_executor executor, IoHandler handler) {
    executor_ = std::move(executor);
    slot_ = asio::get_associated_cancellation_slot(handler);
    handler_.emplace(std::move(handler));
    if (slot_.is_connected()) {
      slot_.assign(
          [this](asio::cancellation_type) { complete(asio::error::operation_aborted, 0); });
    }
  }

  void complete(error_code ec, std::size_t n) {
    if (!handler_) return;
    if (slot_.is_connected()) slot_.clear();
    slot_ = {};
    asio::post(executor_, [h = std::move(*handler_), ec, n]() mutable { std::move(h)(ec, n); });
    handler_.reset();
  }

 private:
  asio::any_io_executor executor_;
  std::optional<IoHandler> handler_;
  asio::cancellation_slot slot_;
};

// What arrived for a stream and how it ended, for its reads.
class ReceivedBytes {
 public:
  void append(const uint8_t* data, std::size_t n) {
    if (ended_) return;
    if (pos_ == bytes_.size()) {
      bytes_.clear();
      pos_ = 0;
    }
    bytes_.insert(bytes_.end(), data, data + n);
  }

  // The first end counts; an end other than eof drops what was not read.
  void end(error_code how) {
    if (ended_) return;
    ended_ = true;
    end_ = how;
    if (how != asio::error::eof) bytes_.clear(), pos_ = 0;
  }
  bool ended() const { return ended_; }
  const error_code& how() const { return end_; }

  // Completes the waiting `read` into `buffer` with bytes there are, or else with the end; the
  // bytes it took.
  std::size_t deliver(PendingIo& read, asio::mutable_buffer buffer) {
    if (!read.waiting()) return 0;
    if (std::size_t have = bytes_.size() - pos_; have > 0) {
      std::size_t n = std::min(have, buffer.size());
      std::memcpy(buffer.data(), bytes_.data() + pos_, n);
      pos_ += n;
      read.complete(error_code(), n);
      return n;
    }
    if (ended_) read.complete(end_, 0);
    return 0;
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  error_code end_;
};

}  // namespace quillnet::engine::proxy
