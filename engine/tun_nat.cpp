/*
 * Gives a captured TCP flow a NAT port of its own and rewrites its packets both ways. Two tables
 * are kept in step: `byFlow_` finds the port from a flow, `ports_` the flow from a port.
 * translate() uses the first for packets from applications and the second for the listener's
 * replies, while setRelaying() and sweep() settle how long a mapping lives.
 */
#include "engine/tun_nat.h"

namespace quillnet::engine {

TcpNat::TcpNat(packet::Ipv4 tunAddress, packet::Ipv4 fakeAddress, uint16_t listenPort)
    : tunAddress_(tunAddress), fakeAddress_(fakeAddress), listenPort_(listenPort), ports_(65536) {}

uint64_t TcpNat::key(const Flow& f) { return uint64_t(f.src) << 16 | f.srcPort; }
uint64_t TcpNat::key2(const Flow& f) { return uint64_t(f.dst) << 16 | f.dstPort; }

std::optional<uint16_t> TcpNat::allocate(Clock::time_point now) {
  // Round robin over the range, so that a port comes back only long after its last use (the
  // listener's side of an old connection may still linger in TIME_WAIT).
  constexpr uint32_t kCount = 65536 - kFirstPort;
  // One lap at most: with every port taken the loop ends and the caller gets nullopt.
  for (uint32_t i = 0; i < kCount; ++i) {
    uint16_t port = static_cast<uint16_t>(next_);
    // `next_` has 32 bits, so 65535 + 1 compares as 65536 and restarts at kFirstPort.
    next_ = next_ + 1 > 65535 ? kFirstPort : next_ + 1;
    if (port == listenPort_ || ports_[port].used) continue;
    ports_[port] = Entry{{}, now, true, false, false};
    return port;
  }
  return std::nullopt;
}

void TcpNat::release(uint16_t port) {
  Entry& e = ports_[port];
  if (!e.used) return;
  // The index key is built from the entry's own flow, so this has to come before the entry is
  // cleared.
  byFlow_.erase(FlowKey{key(e.flow), key2(e.flow)});
  e = Entry{};
}

TcpNat::Verdict TcpNat::translate(std::span<uint8_t> data, const packet::Parsed& p,
                                  Clock::time_point now, packet::Checksum checksum) {
  if (p.version != 4 || p.protocol != packet::kTcp || p.fragment) return Verdict::Drop;
  Flow f{p.src4(), p.srcPort, p.dst4(), p.dstPort};
  if (f.src == tunAddress_ && f.srcPort == listenPort_) {
    // The listener answering: back to the application, from where it meant to go.
    if (f.dst != fakeAddress_) return Verdict::Drop;
    Entry& e = ports_[f.dstPort];
    if (!e.used) return Verdict::Drop;
    e.lastSeen = now;
    packet::rewriteIpv4(data, p, e.flow.dst, e.flow.dstPort, e.flow.src, e.flow.srcPort, checksum);
    return Verdict::Forward;
  }
  if (f.dst == tunAddress_ || f.src == fakeAddress_) return Verdict::Drop;
  FlowKey k{key(f), key2(f)};
  uint16_t port;
  if (auto it = byFlow_.find(k); it != byFlow_.end()) {
    port = it->second;
  } else {
    bool opening = (p.tcpFlags & packet::kTcpSyn) && !(p.tcpFlags & packet::kTcpAck);
    // A reset must not be answered with another reset, hence Drop for RST.
    if (!opening) return (p.tcpFlags & packet::kTcpRst) ? Verdict::Drop : Verdict::Reset;
    auto allocated = allocate(now);
    if (!allocated) return Verdict::Reset;
    port = *allocated;
    // allocate() leaves the flow blank; release() needs it to find the `byFlow_` entry again.
    ports_[port].flow = f;
    byFlow_.emplace(k, port);
  }
  ports_[port].lastSeen = now;
  packet::rewriteIpv4(data, p, fakeAddress_, port, tunAddress_, listenPort_, checksum);
  return Verdict::Forward;
}

std::optional<TcpNat::Flow> TcpNat::lookup(uint16_t natPort) const {
  const Entry& e = ports_[natPort];
  if (!e.used) return std::nullopt;
  return e.flow;
}

void TcpNat::setRelaying(uint16_t natPort, bool relaying, Clock::time_point now) {
  Entry& e = ports_[natPort];
  if (!e.used) return;
  // Stays set when the relay ends, so the mapping then falls under the shorter limit in sweep().
  e.accepted = true;
  e.relaying = relaying;
  e.lastSeen = now;
}

void TcpNat::sweep(Clock::time_point now) {
  // release() erases from `byFlow_`, which would invalidate the iterator of the loop below, so the
  // ports are collected first.
  std::vector<uint16_t> expired;
  for (const auto& [k, port] : byFlow_) {
    const Entry& e = ports_[port];
    if (e.relaying) continue;
    auto limit = e.accepted ? std::chrono::seconds(10) : std::chrono::seconds(60);
    if (now - e.lastSeen > limit) expired.push_back(port);
  }
  for (uint16_t port : expired) release(port);
}

}  // namespace quillnet::engine
