/*
 * Exercises the packet parser, the in-place IPv4 rewrite and the reply builders on packets
 * assembled byte by byte. tcpSegment() and ipv6Packet() lay out the input, the code under test
 * changes it or answers it, and the result goes back through parse() and a full checksum sum. A
 * wrong incremental update shows up there, because the check starts from the bytes and not from
 * the old checksum. The helpers still share checksumAdd() and checksumFold() with the tested code,
 * so those two are covered only indirectly. Offsets in the IPv4 tests assume a 20-byte IP header,
 * so the transport header starts at 20.
 */
#include "engine/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quillnet::engine::packet {
namespace {

constexpr Ipv4 kA = 0xc6336401;  // 198.51.100.1
constexpr Ipv4 kB = 0xcb007107;  // 203.0.113.7

// Reads two bytes in network order. Both are promoted to int before the shift, so the high byte is
// not lost.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A TCP segment with correct checksums, built independently of the code under test.
std::vector<uint8_t> tcpSegment(Ipv4 src, uint16_t sport, Ipv4 dst, uint16_t dport, uint8_t flags,
                                std::string_view payload = {}) {
  // 20 bytes of IP header plus 20 of TCP header. The zero fill matters: both checksum fields must
  // read as zero while their sums are taken.
  std::vector<uint8_t> p(40 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = kTcp;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = uint8_t(src >> (24 - 8 * i));
    p[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  // Computed once every other IP header byte is set; a later change to the header would leave the
  // stored sum stale.
  uint16_t ipSum = checksumFold(checksumAdd({p.data(), 20}));
  p[10] = uint8_t(ipSum >> 8);
  p[11] = uint8_t(ipSum);
  uint8_t* t = p.data() + 20;
  t[0] = uint8_t(sport >> 8);
  t[1] = uint8_t(sport);
  t[2] = uint8_t(dport >> 8);
  t[3] = uint8_t(dport);
  // A fixed sequence number, 0x12345678, which ResetAnswersTheSegment counts on when it expects
  // 0x12345679 back.
  t[4] = 0x12;
  t[5] = 0x34;
  t[6] = 0x56;
  t[7] = 0x78;
  // The data offset sits in the high four bits and counts 32-bit words: 5 words are the 20 header
  // bytes.
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xff;
  if (!payload.empty()) std::memcpy(t + 20, payload.data(), payload.size());
  // The pseudo-header as 16-bit words: both addresses in halves, the protocol and the TCP length.
  // Carries pile up above bit 15 until checksumFold() brings them back in.
  uint32_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + kTcp +
                 uint32_t(20 + payload.size());
  uint16_t tcpSum = checksumFold(checksumAdd({t, 20 + payload.size()}, sum));
  t[16] = uint8_t(tcpSum >> 8);
  t[17] = uint8_t(tcpSum);
  return p;
}

// Both checksums of an IPv4 TCP/UDP packet verify.
void expectValid(const std::vector<uint8_t>& data) {
  auto p = parse(data);
  ASSERT_TRUE(p);
  // A region summed together with its own correct checksum gives 0xffff, which checksumFold()
  // inverts to 0. No field has to be cleared first.
  EXPECT_EQ(checksumFold(checksumAdd({data.data(), 20})), 0) << "ip header checksum";
  // Taken from the IP total length and not from data.size(), so padding after the packet would not
  // enter the sum.
  size_t l4 = p->length - p->l4Offset;
  Ipv4 s = p->src4(), d = p->dst4();
  uint32_t sum = (s >> 16) + (s & 0xffff) + (d >> 16) + (d & 0xffff) + p->protocol + uint32_t(l4);
  EXPECT_EQ(checksumFold(checksumAdd({data.data() + p->l4Offset, l4}, sum)), 0)
      << "transport checksum";
}

TEST(PacketTest, ReadsTcpAndUdpHeaders) {
  auto tcp = tcpSegment(kA, 40000, kB, 443, kTcpSyn, "hello");
  auto p = parse(tcp);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 4);
  EXPECT_EQ(p->protocol, kTcp);
  EXPECT_EQ(p->src4(), kA);
  EXPECT_EQ(p->dst4(), kB);
  EXPECT_EQ(p->srcPort, 40000);
  EXPECT_EQ(p->dstPort, 443);
  EXPECT_EQ(p->tcpFlags, kTcpSyn);
  EXPECT_EQ(p->payloadOffset, 40u);
  EXPECT_EQ(p->length, tcp.size());

  std::string payload = "query";
  auto udp = buildIpv4Udp(kB, 53, kA, 5353,
                          {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  expectValid(udp);
  auto u = parse(udp);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->protocol, kUdp);
  EXPECT_EQ(u->srcPort, 53);
  EXPECT_EQ(u->dstPort, 5353);
  // The built datagram has no padding, so everything from the payload offset to the end of the
  // vector is payload.
  EXPECT_EQ(std::string(udp.begin() + long(u->payloadOffset), udp.end()), payload);
}

TEST(PacketTest, RefusesMalformedPackets) {
  auto good = tcpSegment(kA, 1, kB, 2, kTcpAck);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Each edit breaks one rule of a 40-byte segment. A first byte of 0x44 declares a 16-byte IP
  // header. Byte 32 is the TCP data offset: 0xf0 claims 60 bytes where 20 remain, and 0x40 claims
  // only 16. The truncated case also lowers the total length to 30, so that the IP layer is
  // consistent and the 10 bytes left for TCP are the reason for refusal.
  std::vector<Case> cases = {
      {"empty", [](auto& p) { p.clear(); }},
      {"short ip header", [](auto& p) { p.resize(19); }},
      {"header length below 20", [](auto& p) { p[0] = 0x44; }},
      {"total length past the data", [](auto& p) { p[3] = uint8_t(p.size() + 1); }},
      {"total length below the header", [](auto& p) { p[2] = 0, p[3] = 10; }},
      {"tcp data offset past the packet", [](auto& p) { p[32] = 0xf0; }},
      {"tcp data offset below 20", [](auto& p) { p[32] = 0x40; }},
      {"truncated tcp header", [](auto& p) { p.resize(30), p[2] = 0, p[3] = 30; }},
      {"unknown version", [](auto& p) { p[0] = 0x55; }},
  };
  for (auto& c : cases) {
    // A fresh copy for each case, so that damage does not add up across cases.
    auto p = good;
    c.damage(p);
    EXPECT_FALSE(parse(p)) << c.name;
  }
  auto udp = buildIpv4Udp(kA, 1, kB, 2, {});
  // With no payload the UDP length is 8, so 9 is the smallest value that overruns the datagram.
  udp[20 + 5] = 9;  // UDP length past the datagram
  EXPECT_FALSE(parse(udp));
}

TEST(PacketTest, FragmentsCarryNoPorts) {
  auto p = tcpSegment(kA, 1, kB, 2, kTcpAck);
  // The fragment offset stays 0, so this first fragment still holds a whole TCP header, and the
  // ports must read as 0 all the same. The IP checksum is now stale, so the test also relies on
  // parse() not verifying it.
  p[6] = 0x20;  // more fragments
  auto parsed = parse(p);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->fragment);
  EXPECT_EQ(parsed->srcPort, 0);
}

TEST(PacketTest, ReadsIpv6Udp) {
  // A 40-byte IPv6 header and an 8-byte UDP header with no payload. Bytes 5 and 45 both say 8: the
  // IPv6 payload length leaves out its own header, while the UDP length includes its own.
  std::vector<uint8_t> p(48, 0);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = kUdp;
  p[23] = 1;
  p[39] = 2;
  p[40] = 0x12;
  p[41] = 0x34;
  p[43] = 53;
  p[45] = 8;
  auto parsed = parse(p);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, 6);
  EXPECT_EQ(parsed->srcPort, 0x1234);
  EXPECT_EQ(parsed->dstPort, 53);
}

TEST(PacketTest, RewriteKeepsChecksumsValid) {
  struct Case {
    Ipv4 src;
    uint16_t sport;
    Ipv4 dst;
    uint16_t dport;
  };
  // All zeros and all ones push the one's-complement update to its extremes. The last case swaps
  // the two endpoints, which leaves the sum of addresses and ports, and so the transport checksum,
  // as it was.
  for (const Case& c : {Case{0xac130002, 10000, 0xac130001, 34567}, Case{0, 0, 0, 0},
                        Case{0xffffffff, 65535, 0xffffffff, 65535}, Case{kB, 443, kA, 40000}}) {
    auto data = tcpSegment(kA, 40000, kB, 443, kTcpSyn | kTcpAck, "some payload bytes");
    auto p = parse(data);
    ASSERT_TRUE(p);
    rewriteIpv4(data, *p, c.src, c.sport, c.dst, c.dport);
    expectValid(data);
    auto after = parse(data);
    EXPECT_EQ(after->src4(), c.src);
    EXPECT_EQ(after->dst4(), c.dst);
    EXPECT_EQ(after->srcPort, c.sport);
    EXPECT_EQ(after->dstPort, c.dport);
  }
  // A UDP datagram sent without a checksum keeps none.
  auto udp = buildIpv4Udp(kA, 1, kB, 2, {});
  // Bytes 26 and 27 are the UDP checksum, where zero means "none" over IPv4. An incremental update
  // would turn it into a non-zero value that the receiver then checks and finds wrong.
  udp[26] = udp[27] = 0;
  auto p = parse(udp);
  rewriteIpv4(udp, *p, kB, 3, kA, 4);
  EXPECT_EQ(get16(udp.data() + 26), 0);
}

// An offloaded segment as the kernel hands it over: the checksum field holds the pseudo-header
// sum only. After the rewrite the kernel finishes it over the segment; the result must verify.
TEST(PacketTest, RewriteKeepsPartialChecksumsCompletable) {
  // The empty payload covers a bare header; the 19-byte one leaves an odd last byte, which has to
  // be summed as if a zero byte followed it.
  for (std::string_view payload : {std::string_view(), std::string_view("odd length payload!")}) {
    auto data = tcpSegment(kA, 40000, kB, 443, kTcpAck, payload);
    size_t l4 = data.size() - 20;
    uint32_t pseudo = (kA >> 16) + (kA & 0xffff) + (kB >> 16) + (kB & 0xffff) + kTcp + uint32_t(l4);
    // checksumFold() inverts its result, so the second inversion restores the plain folded sum
    // that Checksum::Partial describes.
    uint16_t partial = static_cast<uint16_t>(~checksumFold(pseudo));
    data[36] = uint8_t(partial >> 8);
    data[37] = uint8_t(partial);
    auto p = parse(data);
    ASSERT_TRUE(p);
    rewriteIpv4(data, *p, 0xac130002, 10000, 0xac130001, 34567, Checksum::Partial);
    // No pseudo-header is added here: the field inside the segment already contributes it, and
    // this sum over the segment is the kernel's share of the work.
    uint16_t done = checksumFold(checksumAdd({data.data() + 20, l4}));
    data[36] = uint8_t(done >> 8);
    data[37] = uint8_t(done);
    expectValid(data);
    EXPECT_EQ(parse(data)->dstPort, 34567);
  }
}

TEST(PacketTest, ResetAnswersTheSegment) {
  auto syn = tcpSegment(kA, 40000, kB, 443, kTcpSyn);
  auto p = parse(syn);
  auto rst = buildIpv4Reset(syn, *p);
  expectValid(rst);
  auto r = parse(rst);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->src4(), kB);
  EXPECT_EQ(r->dstPort, 40000);
  // A SYN without an ACK gives the reset no acknowledgement number to use as its sequence number,
  // so it has to acknowledge the SYN instead.
  EXPECT_EQ(r->tcpFlags, kTcpRst | kTcpAck);
  // The acknowledgement number is at 20 + 8. A SYN takes up one sequence number, hence the added 1
  // although the segment has no payload.
  EXPECT_EQ(get16(rst.data() + 28) << 16 | get16(rst.data() + 30), 0x12345679);  // seq + 1

  auto ack = tcpSegment(kA, 40000, kB, 443, kTcpAck);
  // Only the top byte of the acknowledgement number is set, and the TCP checksum is not redone, so
  // the builder must answer without verifying it.
  ack[28] = 0xaa;  // acknowledgement number
  auto pa = parse(ack);
  auto rst2 = buildIpv4Reset(ack, *pa);
  EXPECT_EQ(parse(rst2)->tcpFlags, kTcpRst);
  EXPECT_EQ(rst2[24], 0xaa);  // seq taken from the ack
}

using Ipv6 = std::array<uint8_t, 16>;
constexpr Ipv6 kHost{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};          // fd00::1
constexpr Ipv6 kFar{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};  // 2001:db8::7
constexpr Ipv6 kMulticast{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
constexpr Ipv6 kUnspecified{};

std::vector<uint8_t> ipv6Packet(const Ipv6& src, const Ipv6& dst, uint8_t next,
                                const std::vector<uint8_t>& l4) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  // The payload length leaves out the 40-byte IPv6 header, unlike the IPv4 total length.
  p[4] = uint8_t(l4.size() >> 8);
  p[5] = uint8_t(l4.size());
  p[6] = next;
  p[7] = 64;
  std::memcpy(p.data() + 8, src.data(), 16);
  std::memcpy(p.data() + 24, dst.data(), 16);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// Ports 40000 (0x9c40) to 443 (0x01bb) and sequence number 0x12345678, matching what the reset
// case expects. The checksum stays zero, as nothing here verifies the input packet.
std::vector<uint8_t> tcpHeader(uint8_t flags) {
  return {0x9c, 0x40, 0x01,   0xbb,  0x12, 0x34, 0x56, 0x78, 0, 0,
          0,    0,    5 << 4, flags, 0xff, 0xff, 0,    0,    0, 0};
}

std::vector<uint8_t> udpDatagram(size_t payload) {
  std::vector<uint8_t> u(8 + payload, 0x61);
  u[0] = 0x9c;
  u[1] = 0x40;
  u[2] = 0;
  u[3] = 53;
  u[4] = uint8_t(u.size() >> 8);
  u[5] = uint8_t(u.size());
  u[6] = u[7] = 0;
  return u;
}

TEST(PacketTest, Ipv6IsRefusedAtOnce) {
  enum Answer { kNone, kReset, kUnreachable };
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    Answer answer;
  };
  // Echo request (128) is the one ICMPv6 type here that gets an answer. The error message stays
  // unanswered so that two hosts cannot trade errors about errors.
  const Case cases[] = {
      {"tcp connection attempt", ipv6Packet(kHost, kFar, kTcp, tcpHeader(kTcpSyn)), kReset},
      {"tcp reset", ipv6Packet(kHost, kFar, kTcp, tcpHeader(kTcpRst)), kNone},
      {"udp datagram", ipv6Packet(kHost, kFar, kUdp, udpDatagram(4)), kUnreachable},
      {"large udp datagram", ipv6Packet(kHost, kFar, kUdp, udpDatagram(2000)), kUnreachable},
      {"echo request", ipv6Packet(kHost, kFar, kIcmpv6, {128, 0, 0, 0, 0, 1, 0, 1}), kUnreachable},
      {"neighbour solicitation", ipv6Packet(kHost, kFar, kIcmpv6, {135, 0, 0, 0, 0, 0, 0, 0}),
       kNone},
      {"an error message", ipv6Packet(kHost, kFar, kIcmpv6, {1, 4, 0, 0, 0, 0, 0, 0}), kNone},
      {"multicast destination", ipv6Packet(kHost, kMulticast, kUdp, udpDatagram(4)), kNone},
      {"unspecified source", ipv6Packet(kUnspecified, kFar, kUdp, udpDatagram(4)), kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.packet);
    ASSERT_TRUE(p);
    auto answer = buildIpv6Refusal(c.packet, *p);
    if (c.answer == kNone) {
      EXPECT_TRUE(answer.empty());
      continue;
    }
    // The smallest answer is the IPv6 header plus an 8-byte ICMPv6 header; the check keeps the
    // fixed offsets read below within the vector.
    ASSERT_GE(answer.size(), 48u);
    auto r = parse(answer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 6);
    EXPECT_EQ(r->src, kFar);
    EXPECT_EQ(r->dst, kHost);
    EXPECT_EQ(r->length, answer.size());
    // The transport checksum verifies against the IPv6 pseudo-header.
    size_t l4 = answer.size() - 40;
    // The addresses are bytes 8 to 39. answer[6] can stand for the transport protocol because the
    // answer has no extension headers.
    uint32_t pseudo = checksumAdd({answer.data() + 8, 32}) + uint32_t(l4) + answer[6];
    EXPECT_EQ(checksumFold(checksumAdd({answer.data() + 40, l4}, pseudo)), 0);
    if (c.answer == kReset) {
      EXPECT_EQ(r->protocol, kTcp);
      EXPECT_EQ(r->srcPort, 443);
      EXPECT_EQ(r->dstPort, 40000);
      EXPECT_EQ(r->tcpFlags, kTcpRst | kTcpAck);
      EXPECT_EQ(get16(answer.data() + 48) << 16 | get16(answer.data() + 50), 0x12345679);
    } else {
      EXPECT_EQ(r->protocol, kIcmpv6);
      EXPECT_EQ(answer[40], 1) << "destination unreachable";
      EXPECT_EQ(answer[41], 1) << "administratively prohibited";
      // The whole answer must fit 1280 bytes, the smallest MTU that IPv6 allows. The 2048-byte
      // packet is cut to 1232 quoted bytes; the 52-byte one is quoted whole, for an answer of 100.
      size_t quoted = std::min<size_t>(c.packet.size(), 1280 - 48);
      ASSERT_EQ(answer.size(), 48 + quoted);
      EXPECT_EQ(std::memcmp(answer.data() + 48, c.packet.data(), quoted), 0);
    }
  }
}

TEST(PacketTest, Ipv4Text) {
  EXPECT_EQ(ipv4Text(kA), "198.51.100.1");
  EXPECT_EQ(parseIpv4("203.0.113.7"), kB);
  // Covers too few and too many parts, a value above 255, a trailing space, letters and an empty
  // part.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", "1..2.3"}) {
    EXPECT_FALSE(parseIpv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillnet::engine::packet
