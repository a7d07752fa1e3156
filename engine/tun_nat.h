#pragma once

// The TCP half of the "mixed" stack: captured TCP flows are rewritten so that the kernel delivers
// them to a local listener on the TUN address, coming from a spare address of the TUN network and
// a port that names the flow; the listener's replies are rewritten back. Free of Asio; one
// thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/packet.h"

namespace quillnet::engine {

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;
  struct Flow {
    packet::Ipv4 src = 0;
    uint16_t srcPort = 0;
    packet::Ipv4 dst = 0;
    uint16_t dstPort = 0;
  };
  enum class Verdict { Forward, Reset, Drop };

  // `tunAddress`: the listener's address; `fakeAddress`: the source that captured flows take.
  TcpNat(packet::Ipv4 tunAddress, packet::Ipv4 fakeAddress, uint16_t listenPort);

  // Rewrites an IPv4 TCP packet read from the device in place. Reset: a segment of a flow that is
  // not known (and not its opening SYN) or no port is free; answer it with a reset.
  Verdict translate(std::span<uint8_t> data, const packet::Parsed& p, Clock::time_point now,
                    packet::Checksum checksum = packet::Checksum::Full);

  // The flow behind a connection that the listener accepted from the fake address and `natPort`.
  std::optional<Flow> lookup(uint16_t natPort) const;
  // While a relay carries the flow its mapping is kept however long it idles.
  void setRelaying(uint16_t natPort, bool relaying, Clock::time_point now);
  // Frees mappings that idled past their limit: 10 s after their relay ended, 60 s when no relay
  // ever took them.
  void sweep(Clock::time_point now);
  size_t size() const { return byFlow_.size(); }

  static constexpr uint16_t kFirstPort = 10000;

 private:
  struct Entry {
    Flow flow;
    Clock::time_point lastSeen;
    bool used = false, accepted = false, relaying = false;
  };
  static uint64_t key(const Flow& f);
  static uint64_t key2(const Flow& f);
  struct FlowKey {
    uint64_t a, b;
    bool operator==(const FlowKey&) const = default;
  };
  struct FlowHash {
    size_t operator()(const FlowKey& k) const { return k.a * 0x9e3779b97f4a7c15ULL ^ k.b; }
  };
  std::optional<uint16_t> allocate(Clock::time_point now);
  void release(uint16_t port);

  packet::Ipv4 tunAddress_, fakeAddress_;
  uint16_t listenPort_;
  std::vector<Entry> ports_;  // indexed by NAT port
  std::unordered_map<FlowKey, uint16_t, FlowHash> byFlow_;
  uint32_t next_ = kFirstPort;
};

}  // namespace quillnet::engine
