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

}  // namespace quillnet::engine
