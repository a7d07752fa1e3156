#pragma once

// Lockdown: while it is held nothing leaves the machine except through the tunnel device and the
// engine's own connections to its servers; local networks and forwarded (virtual-machine)
// traffic included. Which traffic may leave is decided here, by pure functions; holding the block
// is the platform's (lockdown_linux.cpp, lockdown_windows.cpp). A held block never outlives the
// process that holds it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace quillnet::tunnel {

// One address (a canonical IPv4 or IPv6 literal) and port that the engine may reach.
struct LockdownEndpoint {
  std::string address;
  uint16_t port = 0;
  bool operator==(const LockdownEndpoint&) const = default;
};

// What may leave while a lockdown is held, besides loopback.
struct LockdownPlan {
  std::string tunInterface;                 // the capture device; "" when there is none
  std::vector<LockdownEndpoint> servers;    // servers given by address
  std::vector<uint16_t> namedServerPorts;   // servers given by host name: their port, any address
  std::vector<LockdownEndpoint> resolvers;  // plain resolvers that find those host names
  bool operator==(const LockdownPlan&) const = default;
};

// The plan for an engine document: the TUN inbound's device, and the endpoints of every outbound
// (and WireGuard peer) that the engine dials itself, that is without a "detour" through another
// outbound. A document that cannot be read gives the plan that lets nothing out.
LockdownPlan lockdownPlan(const std::string& document);

// The nftables commands that put `plan` in force in one transaction: with `create`, the table
// (owned by the process, so the kernel removes it when the process ends) and its chains first;
// otherwise the rules of an existing table are replaced. Only the engine's marked sockets may
// use the server and resolver openings.
std::string lockdownRuleset(const LockdownPlan& plan, bool create);

// A held lockdown; destroying it ends the block. Not thread-safe: the owner serialises calls.
class Lockdown {
 public:
  virtual ~Lockdown() = default;
  // Replaces what may leave with `plan`; on error the previous rules stay in force.
  [[nodiscard]] virtual Status apply(const LockdownPlan& plan) = 0;
};

using LockdownStarter = std::function<Result<std::unique_ptr<Lockdown>>(const LockdownPlan&)>;

// Puts a block with `plan` in force. Errors: "lockdown: <cause>".
Result<std::unique_ptr<Lockdown>> beginLockdown(const LockdownPlan& plan);

}  // namespace quillnet::tunnel
