#pragma once

// IP packets as the TUN device hands them over: reading the IPv4/IPv6 and TCP/UDP headers,
// rewriting addresses and ports with checksum updates, and building UDP replies. Free of Asio so
// that the fuzz target needs nothing else.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillnet::engine::packet {

inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;
inline constexpr uint8_t kIcmpv6 = 58;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// An IPv4 address in network order packed into host-order uint32 (a.b.c.d -> 0xaabbccdd).
using Ipv4 = uint32_t;
std::string ipv4Text(Ipv4 address);
std::optional<Ipv4> parseIpv4(const std::string& text);

// What the headers of one packet say. Offsets index into the packet that was parsed.
struct Parsed {
  int version = 0;                       // 4 or 6
  uint8_t protocol = 0;                  // kTcp, kUdp, or another IP protocol number
  std::array<uint8_t, 16> src{}, dst{};  // IPv4 uses the first 4 bytes
  uint16_t srcPort = 0, dstPort = 0;     // TCP and UDP only
  uint8_t tcpFlags = 0;
  size_t length = 0;         // the IP total length (the packet may carry padding after it)
  size_t l4Offset = 0;       // where the TCP/UDP header begins
  size_t payloadOffset = 0;  // where the TCP/UDP payload begins
  bool fragment = false;     // a fragment: no usable transport header

  Ipv4 src4() const;
  Ipv4 dst4() const;
};

// Reads the headers; nullopt for anything that is not a well-formed IPv4 or IPv6 packet with a
// complete TCP or UDP header (other protocols and fragments read with no ports).
std::optional<Parsed> parse(std::span<const uint8_t> data);

// How a packet's transport checksum field was left. Partial: the kernel offloaded the checksum,
// the field holds only the pseudo-header sum (not inverted) and the kernel completes it over the
// segment when the packet goes back in.
enum class Checksum { Full, Partial };

// Rewrites the IPv4 source and destination and the TCP/UDP ports in place, updating the IP and
// transport checksums incrementally. `p` must come from parse() of this packet, IPv4 TCP or UDP.
void rewriteIpv4(std::span<uint8_t> data, const Parsed& p, Ipv4 src, uint16_t srcPort, Ipv4 dst,
                 uint16_t dstPort, Checksum checksum = Checksum::Full);

// An IPv4 UDP datagram with correct checksums.
std::vector<uint8_t> buildIpv4Udp(Ipv4 src, uint16_t srcPort, Ipv4 dst, uint16_t dstPort,
                                  std::span<const uint8_t> payload);

// An IPv4 TCP RST answering the segment `p` (for refusing a flow that cannot be carried).
std::vector<uint8_t> buildIpv4Reset(std::span<const uint8_t> data, const Parsed& p);

// The answer that refuses an IPv6 packet at once, so that its sender gives up instead of waiting
// out a timeout: a TCP RST for TCP, otherwise an ICMPv6 "destination unreachable"
// ("administratively prohibited"). Empty where no answer is due: a reset, an ICMPv6 message
// other than an echo request, a multicast destination, a multicast or unspecified source.
std::vector<uint8_t> buildIpv6Refusal(std::span<const uint8_t> data, const Parsed& p);

// The Internet checksum of `data` added to `sum` (not yet folded or inverted).
uint32_t checksumAdd(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t checksumFold(uint32_t sum);

}  // namespace quillnet::engine::packet
