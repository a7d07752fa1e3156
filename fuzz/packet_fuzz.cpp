// IP/TCP/UDP packets as the TUN device hands them over, and the NAT that rewrites them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/packet.h"
#include "engine/sniff.h"
#include "engine/tun_nat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillnet::engine;
  std::vector<uint8_t> buffer(data, data + size);
  auto p = packet::parse(buffer);
  if (!p) return 0;
  if (p->protocol == packet::kUdp && !p->fragment) {
    sniff::sniffPacket(
        std::span<const uint8_t>(buffer).subspan(p->payloadOffset, p->length - p->payloadOffset));
  }
  if (p->version == 6) {
    // A refusal is itself a packet that reads.
    auto refusal = packet::buildIpv6Refusal(buffer, *p);
    if (!refusal.empty() && !packet::parse(refusal)) __builtin_trap();
  }
  if (p->version == 4 && p->protocol == packet::kTcp && !p->fragment) {
    static TcpNat nat(0xac130001, 0xac130002, 40000);
    // The device hands over packets with complete or with offloaded (partial) checksums.
    auto checksum = size % 2 ? packet::Checksum::Partial : packet::Checksum::Full;
    auto verdict = nat.translate(buffer, *p, TcpNat::Clock::now(), checksum);
    if (verdict == TcpNat::Verdict::Reset) packet::buildIpv4Reset(buffer, *p);
    // A rewritten packet still reads.
    if (verdict == TcpNat::Verdict::Forward && !packet::parse(buffer)) __builtin_trap();
  }
  return 0;
}
