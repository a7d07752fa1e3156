#pragma once

// Tells the protocol of a connection from its first bytes: TLS (server name), HTTP (host) and DNS
// (queried name). Free of Asio so that the fuzz target needs nothing else.

#include <span>
#include <string>

namespace quillnet::engine::sniff {

struct Sniffed {
  enum class State { Found, NeedMore, Unknown };
  State state = State::Unknown;
  std::string protocol;  // "tls", "http", "dns" when found
  std::string domain;    // lower case; empty when the protocol carries none
};

// The first bytes a client sent on a TCP stream.
Sniffed sniffStream(std::span<const uint8_t> data);
// One UDP datagram.
Sniffed sniffPacket(std::span<const uint8_t> data);

}  // namespace quillnet::engine::sniff
