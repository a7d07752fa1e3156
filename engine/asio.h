#pragma once

// The engine's Asio set-up, for engine sources only (never included by public headers).

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

namespace quillnet::engine {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

inline constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// A socket as the system knows it: a descriptor on POSIX, a SOCKET handle on Windows. Asio's
// Windows sockets hand theirs out wrapped in a type of their own for each protocol, which
// converts to this.
using NativeSocket = asio::detail::socket_type;

}  // namespace quillnet::engine
