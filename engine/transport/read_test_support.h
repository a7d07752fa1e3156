#pragma once

// What the transports' read tests share: the reads a stream returned, and waiting until a socket
// holds what the server sent.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/stream.h"

namespace quillnet::engine::testing {

struct Read {
  std::size_t size = 0;
  std::string error;  // empty for none
  bool operator==(const Read&) const = default;
};

inline void PrintTo(const Read& r, std::ostream* os) {
  *os << "{" << r.size << ", \"" << r.error << "\"}";
}

// Waits until `socket` holds `bytes` unread bytes: the reads that follow find everything sent so
// far already there.
inline void waitArrived(tcp::socket& socket, std::size_t bytes) {
  for (int i = 0; i < 5000 && socket.available() < bytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(socket.available(), bytes);
}

// `count` reads of `stream` (or until the first error) into a buffer of `size` bytes, run on
// `io`; appends what they returned to `data`.
inline std::vector<Read> readSome(asio::io_context& io, Stream& stream, std::size_t size, int count,
                                  std::string& data) {
  std::vector<Read> reads;
  auto run = [&]() -> awaitable<void> {
    std::string buffer(size, '\0');
    for (int i = 0; i < count; ++i) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseAwaitable);
      data += buffer.substr(0, n);
      reads.push_back({n, ec ? ec.message() : ""});
      if (ec) break;
    }
  };
  io.restart();
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return reads;
}

}  // namespace quillnet::engine::testing
