#pragma once

#include <boost/asio.hpp>
#include <variant>

#include "speedtest/send_counters.h"

namespace quillnet::speedtest::testing {

// Why a test of upload rates skips: without the system's count of acknowledged bytes an upload
// counts bytes as they are handed to the socket, so its running rates come in a few bursts and
// run ahead of the link by what the send buffer holds.
inline constexpr const char* kNoAcknowledgedCounts =
    "the system gives no TCP statistics for a socket (SIO_TCP_INFO, Windows 10 version 1703 and "
    "later; Wine has none): uploads count the bytes handed over";

// Whether the system tells what a peer has acknowledged on a connected TCP socket (asked once, of
// a loopback connection).
inline bool systemCountsAcknowledgedBytes() {
  static const bool counts = [] {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    asio::ip::tcp::socket sender(io);
    sender.connect(acceptor.local_endpoint());
    auto peer = acceptor.accept();
    return !std::holds_alternative<std::monostate>(sendCounters(sender.native_handle()));
  }();
  return counts;
}

}  // namespace quillnet::speedtest::testing
