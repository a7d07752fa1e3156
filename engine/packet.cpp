/*
 * Reads, rewrites and builds raw IP packets in byte buffers, keeping no state between calls. parse
 * checks the lengths and records offsets, which the rewriter and the reply builders use without
 * checking again, so a Parsed must be passed with the bytes it came from. Built packets sum their
 * 16-bit words into 32 bits and then fold and complement the sum, while a rewrite adjusts the
 * existing checksum by what changed. Replies swap the addresses and ports of the packet they
 * answer.
 */
#include "engine/packet.h"

#include <algorithm>
#include <cstring>

namespace quillnet::engine::packet {
namespace {

// Reads byte by byte in network order, so neither alignment nor the host's byte order matters:
// 0x12 0x34 gives 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// RFC 1624: HC' = ~(~HC + ~m + m') for each changed 16-bit word.
uint16_t adjust(uint16_t checksum, uint16_t before, uint16_t after) {
  // Changing a word from 1 to 3 under checksum 0xfffe sums 0x0001 + 0xfffe + 3 = 0x10002, which
  // folds to 3 and gives 0xfffc. The second fold is for sums such as 0x1ffff, where the first one
  // carries again.
  uint32_t sum = uint16_t(~checksum) + uint32_t(uint16_t(~before)) + after;
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
uint16_t adjust32(uint16_t checksum, uint32_t before, uint32_t after) {
  checksum = adjust(checksum, uint16_t(before >> 16), uint16_t(after >> 16));
  return adjust(checksum, uint16_t(before), uint16_t(after));
}

uint32_t pseudoHeader4(Ipv4 src, Ipv4 dst, uint8_t protocol, size_t length) {
  // Left unfolded, as the start value for checksumAdd over the transport header and payload.
  uint32_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff);
  return sum + protocol + static_cast<uint32_t>(length);
}

void writeIpv4Header(uint8_t* h, size_t total, uint8_t protocol, Ipv4 src, Ipv4 dst) {
  // Clearing first also makes the checksum field count as 0 when the header is summed at the end.
  std::memset(h, 0, 20);
  h[0] = 0x45;
  put16(h + 2, static_cast<uint16_t>(total));
  put16(h + 6, 0x4000);  // don't fragment
  h[8] = 64;
  h[9] = protocol;
  put32(h + 12, src);
  put32(h + 16, dst);
  // Must come last, because the sum covers every field written above.
  put16(h + 10, checksumFold(checksumAdd({h, 20})));
}

}  // namespace

std::string ipv4Text(Ipv4 a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

std::optional<Ipv4> parseIpv4(const std::string& text) {
  Ipv4 out = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    // Three digits at most keep the value below 1000. A fourth digit is left standing where a dot
    // or the end is expected, so the text is rejected. Leading zeros are read as decimal: "010" is
    // 10.
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
    }
    if (pos == start || value > 255) return std::nullopt;
    out = out << 8 | value;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

Ipv4 Parsed::src4() const { return get32(src.data()); }
Ipv4 Parsed::dst4() const { return get32(dst.data()); }

uint32_t checksumAdd(std::span<const uint8_t> data, uint32_t sum) {
  size_t i = 0;
  // Sums can be chained through the second argument, but just the last piece may have an odd
  // length, or the words after it would be out of step.
  for (; i + 1 < data.size(); i += 2) sum += get16(data.data() + i);
  // An odd last byte is the high half of a word padded with zero: 0xab counts as 0xab00.
  if (i < data.size()) sum += uint32_t(data[i]) << 8;
  return sum;
}

// Carries are added back until none is left: 0x2fffe becomes 0x10000, then 1, and the result is
// 0xfffe.
uint16_t checksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::optional<Parsed> parse(std::span<const uint8_t> data) {
  if (data.empty()) return std::nullopt;
  Parsed p;
  p.version = data[0] >> 4;
  size_t l4 = 0;
  if (p.version == 4) {
    if (data.size() < 20) return std::nullopt;
    size_t ihl = size_t(data[0] & 0x0f) * 4;
    p.length = get16(data.data() + 2);
    // The buffer may be longer than the packet but not shorter. Later reads rely on the header and
    // the total length lying inside it.
    if (ihl < 20 || p.length < ihl || p.length > data.size()) return std::nullopt;
    uint16_t fragment = get16(data.data() + 6);
    // The mask leaves out the don't-fragment bit, so 0x4000 is a whole packet, while 0x2000, a
    // first fragment, is not.
    p.fragment = (fragment & 0x3fff) != 0;  // more-fragments flag or an offset
    p.protocol = data[9];
    std::memcpy(p.src.data(), data.data() + 12, 4);
    std::memcpy(p.dst.data(), data.data() + 16, 4);
    l4 = ihl;
  } else if (p.version == 6) {
    if (data.size() < 40) return std::nullopt;
    // The IPv6 field leaves out the fixed header: a value of 20 means a packet of 60 bytes.
    p.length = 40 + size_t(get16(data.data() + 4));
    if (p.length > data.size()) return std::nullopt;
    std::memcpy(p.src.data(), data.data() + 8, 16);
    std::memcpy(p.dst.data(), data.data() + 24, 16);
    uint8_t next = data[6];
    l4 = 40;
    // Hop-by-hop, routing and destination options headers sit before the transport header.
    while (next == 0 || next == 43 || next == 60 || next == 44) {
      // Eight bytes must be there before the next-header and length bytes are read.
      if (l4 + 8 > p.length) return std::nullopt;
      if (next == 44) {
        p.fragment = true;
        // The fragment header has a fixed size. The walk stops after it, since in a later fragment
        // the bytes that follow are the middle of a payload and not a header.
        next = data[l4];
        l4 += 8;
        break;
      }
      next = data[l4];
      // The length byte counts units of 8 bytes beyond the first: 0 means 8 bytes and 1 means 16.
      l4 += (size_t(data[l4 + 1]) + 1) * 8;
    }
    // The last extension header may claim to reach past the packet's end, which the loop has not
    // checked.
    if (l4 > p.length) return std::nullopt;
    p.protocol = next;
  } else {
    return std::nullopt;
  }
  p.l4Offset = l4;
  // A fragment may lack the transport header, so no ports or flags are read and the payload starts
  // at the transport offset.
  if (p.fragment || (p.protocol != kTcp && p.protocol != kUdp)) {
    p.payloadOffset = l4;
    return p;
  }
  const uint8_t* t = data.data() + l4;
  size_t remaining = p.length - l4;
  if (p.protocol == kTcp) {
    if (remaining < 20) return std::nullopt;
    // The high four bits count 32-bit words: 5 means 20 bytes, and 8 means 32 with 12 bytes of
    // options.
    size_t offset = size_t(t[12] >> 4) * 4;
    if (offset < 20 || offset > remaining) return std::nullopt;
    p.tcpFlags = t[13];
    p.payloadOffset = l4 + offset;
  } else {
    if (remaining < 8) return std::nullopt;
    size_t udpLength = get16(t + 4);
    if (udpLength < 8 || udpLength > remaining) return std::nullopt;
    p.payloadOffset = l4 + 8;
    // Trailing bytes past the UDP length are not part of the datagram.
    p.length = l4 + udpLength;
  }
  p.srcPort = get16(t);
  p.dstPort = get16(t + 2);
  return p;
}

// Works in place on a whole IPv4 packet carrying TCP or UDP. p keeps the old addresses and ports,
// so the bytes must be parsed again before another rewrite.
void rewriteIpv4(std::span<uint8_t> data, const Parsed& p, Ipv4 src, uint16_t srcPort, Ipv4 dst,
                 uint16_t dstPort, Checksum checksum) {
  uint8_t* ip = data.data();
  uint8_t* t = ip + p.l4Offset;
  Ipv4 oldSrc = p.src4(), oldDst = p.dst4();
  uint16_t ipSum = get16(ip + 10);
  ipSum = adjust32(ipSum, oldSrc, src);
  ipSum = adjust32(ipSum, oldDst, dst);
  put16(ip + 10, ipSum);
  put32(ip + 12, src);
  put32(ip + 16, dst);
  put16(t, srcPort);
  put16(t + 2, dstPort);

  size_t sumAt = p.protocol == kTcp ? 16 : 6;
  uint16_t sum = get16(t + sumAt);
  if (checksum == Checksum::Partial) {
    // Only the addresses are in the pseudo-header sum; the ports are summed with the segment
    // when the kernel completes it. The field is the sum itself, so adjust its complement.
    sum = static_cast<uint16_t>(~adjust32(adjust32(uint16_t(~sum), oldSrc, src), oldDst, dst));
    put16(t + sumAt, sum);
    return;
  }
  // Adjusting this zero would turn it into a checksum that matches nothing.
  if (p.protocol == kUdp && sum == 0) return;  // the sender asked for no checksum
  sum = adjust32(sum, oldSrc, src);
  sum = adjust32(sum, oldDst, dst);
  sum = adjust(sum, p.srcPort, srcPort);
  sum = adjust(sum, p.dstPort, dstPort);
  // In UDP a zero means no checksum. 0xffff stands for the same value in ones' complement
  // arithmetic.
  if (p.protocol == kUdp && sum == 0) sum = 0xffff;
  put16(t + sumAt, sum);
}

std::vector<uint8_t> buildIpv4Udp(Ipv4 src, uint16_t srcPort, Ipv4 dst, uint16_t dstPort,
                                  std::span<const uint8_t> payload) {
  // Both length fields have 16 bits, so with 28 bytes of headers the payload may be at most 65507
  // bytes.
  size_t udpLength = 8 + payload.size();
  std::vector<uint8_t> out(20 + udpLength);
  writeIpv4Header(out.data(), out.size(), kUdp, src, dst);
  uint8_t* u = out.data() + 20;
  put16(u, srcPort);
  put16(u + 2, dstPort);
  put16(u + 4, static_cast<uint16_t>(udpLength));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint32_t sum = pseudoHeader4(src, dst, kUdp, udpLength);
  uint16_t folded = checksumFold(checksumAdd({u, udpLength}, sum));
  put16(u + 6, folded == 0 ? 0xffff : folded);
  return out;
}

namespace {

// The TCP header of a RST answering the segment `p`, checksum left 0.
void writeReset(uint8_t* t, std::span<const uint8_t> data, const Parsed& p) {
  std::memset(t, 0, 20);
  const uint8_t* in = data.data() + p.l4Offset;
  put16(t, p.dstPort);
  put16(t + 2, p.srcPort);
  uint32_t seq = get32(in + 4), ack = get32(in + 8);
  size_t payload = p.length - p.payloadOffset;
  // A segment with ACK names the sequence number its sender expects, so the reset uses that and
  // acknowledges nothing. Without ACK the reset acknowledges all that was sent, SYN and FIN
  // counting one each: a bare SYN with sequence 1000 is answered with 1001.
  if (p.tcpFlags & kTcpAck) {
    put32(t + 4, ack);
    t[13] = kTcpRst;
  } else {
    uint32_t consumed = static_cast<uint32_t>(payload) + ((p.tcpFlags & kTcpSyn) ? 1 : 0) +
                        ((p.tcpFlags & kTcpFin) ? 1 : 0);
    put32(t + 8, seq + consumed);
    t[13] = kTcpRst | kTcpAck;
  }
  t[12] = 5 << 4;
}

using Ipv6 = std::array<uint8_t, 16>;

void writeIpv6Header(uint8_t* h, size_t payload, uint8_t next, const Ipv6& src, const Ipv6& dst) {
  std::memset(h, 0, 40);
  h[0] = 0x60;
  put16(h + 4, static_cast<uint16_t>(payload));
  h[6] = next;
  h[7] = 64;
  std::memcpy(h + 8, src.data(), 16);
  std::memcpy(h + 24, dst.data(), 16);
}

uint32_t pseudoHeader6(const Ipv6& src, const Ipv6& dst, uint8_t next, size_t length) {
  uint32_t sum = checksumAdd(src, checksumAdd(dst));
  // The length is added as two 16-bit halves, which keeps the running sum small.
  return sum + static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xffff) + next;
}

}  // namespace

// The packet must be a whole IPv4 TCP segment. The caller decides whether a reset is fitting:
// unlike buildIpv6Refusal, nothing here looks at the RST flag.
std::vector<uint8_t> buildIpv4Reset(std::span<const uint8_t> data, const Parsed& p) {
  std::vector<uint8_t> out(40);
  writeIpv4Header(out.data(), out.size(), kTcp, p.dst4(), p.src4());
  uint8_t* t = out.data() + 20;
  writeReset(t, data, p);
  uint32_t sum = pseudoHeader4(p.dst4(), p.src4(), kTcp, 20);
  put16(t + 16, checksumFold(checksumAdd({t, 20}, sum)));
  return out;
}

std::vector<uint8_t> buildIpv6Refusal(std::span<const uint8_t> data, const Parsed& p) {
  constexpr size_t kMinimumMtu = 1280;
  constexpr uint8_t kUnreachable = 1, kProhibited = 1, kEchoRequest = 128;
  const bool unspecified = std::all_of(p.src.begin(), p.src.end(), [](uint8_t b) { return !b; });
  // An empty result means no reply is to be sent. Multicast at either end or an unspecified source
  // leaves no single host to answer.
  if (p.version != 6 || p.dst[0] == 0xff || p.src[0] == 0xff || unspecified) return {};
  if (p.protocol == kTcp && !p.fragment) {
    // Answering a reset with a reset could go back and forth without end.
    if (p.tcpFlags & kTcpRst) return {};
    std::vector<uint8_t> out(60);
    writeIpv6Header(out.data(), 20, kTcp, p.dst, p.src);
    uint8_t* t = out.data() + 40;
    writeReset(t, data, p);
    put16(t + 16, checksumFold(checksumAdd({t, 20}, pseudoHeader6(p.dst, p.src, kTcp, 20))));
    return out;
  }
  // Never an error about an error, nor about neighbour discovery and the like.
  if (p.protocol == kIcmpv6 &&
      (p.fragment || p.l4Offset >= p.length || data[p.l4Offset] != kEchoRequest)) {
    // An echo request passes this test and gets an answer. A message with no bytes left is caught
    // by the length test before its type is read.
    return {};
  }
  // As much of the offending packet as fits in the minimum IPv6 MTU.
  size_t quoted = std::min(p.length, kMinimumMtu - 48);
  // The 48 bytes are the IPv6 header and the ICMPv6 header: a 5000-byte packet is quoted up to
  // 1232 bytes, giving 1280 in all.
  std::vector<uint8_t> out(48 + quoted);
  writeIpv6Header(out.data(), 8 + quoted, kIcmpv6, p.dst, p.src);
  uint8_t* icmp = out.data() + 40;
  icmp[0] = kUnreachable;
  icmp[1] = kProhibited;
  std::memcpy(icmp + 8, data.data(), quoted);
  uint32_t sum = pseudoHeader6(p.dst, p.src, kIcmpv6, 8 + quoted);
  // The checksum field is still 0 from the new vector while it is summed, so this has to follow
  // the copy of the quoted bytes.
  put16(icmp + 2, checksumFold(checksumAdd({icmp, 8 + quoted}, sum)));
  return out;
}

}  // namespace quillnet::engine::packet
