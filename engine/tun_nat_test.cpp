/*
 * Drives TcpNat with hand-built IPv4 segments and a clock that moves when a test advances it.
 * send() parses a segment and translates it in place, so tests parse the same buffer again to see
 * the rewritten addresses and ports. The cases cover the round trip of a flow, segments without a
 * mapping, expiry, and port allocation.
 */
#include "engine/tun_nat.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quillnet::engine {
namespace {

using packet::Ipv4;
using Verdict = TcpNat::Verdict;

constexpr Ipv4 kTun = 0xac130001;   // 172.19.0.1
constexpr Ipv4 kFake = 0xac130002;  // 172.19.0.2
constexpr Ipv4 kRemote = 0xcb007107;
constexpr uint16_t kListen = 34567;

// Builds a 20-byte IPv4 header and a 20-byte TCP header without payload. Both checksums stay 0.
std::vector<uint8_t> segment(Ipv4 src, uint16_t sport, Ipv4 dst, uint16_t dport, uint8_t flags) {
  std::vector<uint8_t> p(40, 0);
  // Version 4 and a header of 5 words, 5 * 4 = 20 bytes.
  p[0] = 0x45;
  p[3] = 40;
  p[9] = packet::kTcp;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = uint8_t(src >> (24 - 8 * i));
    p[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  // The TCP data offset, again 5 words, sits in the upper four bits.
  p[32] = 5 << 4;
  p[33] = flags;
  return p;
}

class TcpNatTest : public ::testing::Test {
 protected:
  Verdict send(std::vector<uint8_t>& data) {
    auto p = packet::parse(data);
    EXPECT_TRUE(p);
    return nat_.translate(data, *p, now_);
  }
  TcpNat nat_{kTun, kFake, kListen};
  TcpNat::Clock::time_point now_{};
};

TEST_F(TcpNatTest, CapturedFlowReachesTheListenerAndRepliesGoBack) {
  auto syn = segment(kTun, 40000, kRemote, 443, packet::kTcpSyn);
  ASSERT_EQ(send(syn), Verdict::Forward);
  auto p = packet::parse(syn);
  EXPECT_EQ(p->src4(), kFake);
  EXPECT_EQ(p->dst4(), kTun);
  EXPECT_EQ(p->dstPort, kListen);
  uint16_t natPort = p->srcPort;
  EXPECT_GE(natPort, TcpNat::kFirstPort);
  auto flow = nat_.lookup(natPort);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->dst, kRemote);
  EXPECT_EQ(flow->dstPort, 443);

  // Sent from the listener's address and port to the fake address, which is how translate() tells
  // a reply from a captured segment.
  auto reply = segment(kTun, kListen, kFake, natPort, packet::kTcpSyn | packet::kTcpAck);
  ASSERT_EQ(send(reply), Verdict::Forward);
  auto r = packet::parse(reply);
  EXPECT_EQ(r->src4(), kRemote);
  EXPECT_EQ(r->srcPort, 443);
  EXPECT_EQ(r->dst4(), kTun);
  EXPECT_EQ(r->dstPort, 40000);

  // Later segments of the flow take the same port.
  auto ack = segment(kTun, 40000, kRemote, 443, packet::kTcpAck);
  ASSERT_EQ(send(ack), Verdict::Forward);
  EXPECT_EQ(packet::parse(ack)->srcPort, natPort);
  EXPECT_EQ(nat_.size(), 1u);
}

TEST_F(TcpNatTest, UnknownSegmentsAreResetOrDropped) {
  auto ack = segment(kTun, 40000, kRemote, 443, packet::kTcpAck);
  EXPECT_EQ(send(ack), Verdict::Reset);
  auto rst = segment(kTun, 40000, kRemote, 443, packet::kTcpRst);
  EXPECT_EQ(send(rst), Verdict::Drop);
  // Looks like a reply of the listener, but port 12345 has no mapping to send it back to.
  auto stray = segment(kTun, kListen, kFake, 12345, packet::kTcpAck);
  EXPECT_EQ(send(stray), Verdict::Drop);
  EXPECT_EQ(nat_.size(), 0u);
}

TEST_F(TcpNatTest, MappingsExpireOnlyWhenIdleAndNotRelaying) {
  auto syn = segment(kTun, 40000, kRemote, 443, packet::kTcpSyn);
  send(syn);
  uint16_t natPort = packet::parse(syn)->srcPort;
  nat_.setRelaying(natPort, true, now_);
  now_ += std::chrono::hours(1);
  nat_.sweep(now_);
  EXPECT_TRUE(nat_.lookup(natPort)) << "a relayed flow is kept however long it idles";
  // Ending the relay also restarts the idle time, so the hour that passed before does not count:
  // the mapping survives at 9 s and goes at 11 s.
  nat_.setRelaying(natPort, false, now_);
  now_ += std::chrono::seconds(9);
  nat_.sweep(now_);
  EXPECT_TRUE(nat_.lookup(natPort));
  now_ += std::chrono::seconds(2);
  nat_.sweep(now_);
  EXPECT_FALSE(nat_.lookup(natPort));
  EXPECT_EQ(nat_.size(), 0u);

  // Never accepted: 60 s.
  auto other = segment(kTun, 40001, kRemote, 80, packet::kTcpSyn);
  send(other);
  uint16_t second = packet::parse(other)->srcPort;
  // The first port is free again by now, but allocation goes on from the one after it.
  EXPECT_NE(second, natPort) << "ports are not reused at once";
  now_ += std::chrono::seconds(59);
  nat_.sweep(now_);
  EXPECT_TRUE(nat_.lookup(second));
  now_ += std::chrono::seconds(2);
  nat_.sweep(now_);
  EXPECT_FALSE(nat_.lookup(second));
}

TEST_F(TcpNatTest, DistinctFlowsGetDistinctPorts) {
  std::set<uint16_t> ports;
  for (uint16_t i = 0; i < 100; ++i) {
    // The two ports together make 100 different flows: i = 37 gives source port 40007 and
    // destination port 1003.
    auto syn =
        segment(kTun, uint16_t(40000 + i % 10), kRemote, uint16_t(1000 + i / 10), packet::kTcpSyn);
    ASSERT_EQ(send(syn), Verdict::Forward);
    uint16_t port = packet::parse(syn)->srcPort;
    EXPECT_NE(port, kListen);
    ports.insert(port);
  }
  EXPECT_EQ(ports.size(), 100u);
}

}  // namespace
}  // namespace quillnet::engine
