/*
 * Derives from an engine document the few network paths that must stay open, and writes nftables
 * commands that drop all other outgoing and forwarded traffic. lockdownPlan collects the tunnel
 * interface, the server endpoints and the resolvers needed for server names, and lockdownRuleset
 * turns that plan into text. The ruleset has to be produced with create set once before it can be
 * produced without it, because the second form only refills chains that exist.
 */
#include "tunnel/lockdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/tun.h"
#include "enginebridge/internal/warp/address.h"

namespace quillnet::tunnel {
namespace {

using nlohmann::json;

// Address family and table name in one string, as every command needs both. The inet family covers
// IPv4 and IPv6.
constexpr std::string_view kTable = "inet quillnet-lockdown";
constexpr uint16_t kDnsPort = 53;

// The canonical form of an IP literal, or nullopt for anything else (host names included).
// Only text that went through the parser reaches the rules.
std::optional<std::string> canonicalAddress(const std::string& text) {
  auto address = enginebridge::warp::parseIpLiteral(text);
  if (!address) return std::nullopt;
  return address->to_string();
}

// Expects the output of canonicalAddress; a host name with a port would pass as IPv6.
bool isIpv6(const std::string& canonical) { return canonical.find(':') != std::string::npos; }

// An interface name as the kernel allows it, from a safe alphabet.
bool isInterfaceName(const std::string& name) {
  // At most 15 characters. The cast matters because std::isalnum is undefined for negative char
  // values.
  return !name.empty() && name.size() < 16 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

// Keeps first-seen order, so servers that share an endpoint give one rule.
template <typename T>
void addOnce(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Adds the endpoint of one dialled object ("server" and "server_port").
void addEndpoint(const json& object, LockdownPlan& plan) {
  auto server = object.find("server");
  auto port = object.find("server_port");
  if (server == object.end() || !server->is_string() || port == object.end() ||
      !port->is_number_integer()) {
    return;
  }
  int64_t number = port->get<int64_t>();
  // Checked before narrowing to 16 bits, where 65616 would turn into port 80.
  if (number <= 0 || number > 65535) return;
  if (auto address = canonicalAddress(server->get<std::string>())) {
    addOnce(plan.servers, {*address, static_cast<uint16_t>(number)});
  } else if (!server->get<std::string>().empty()) {
    // The address of a named server is unknown here, so only its port can be allowed.
    addOnce(plan.namedServerPorts, static_cast<uint16_t>(number));
  }
}

// The address of a plain DNS server reached directly ("IP" or "udp://IP"), if it is one.
std::optional<std::string> plainResolver(const json& server) {
  if (!server.is_object() || server.value("detour", "") != "direct") return std::nullopt;
  auto address = server.find("address");
  if (address == server.end() || !address->is_string()) return std::nullopt;
  std::string text = address->get<std::string>();
  if (text.rfind("udp://", 0) == 0) text = text.substr(6);
  return canonicalAddress(text);
}

std::string endpointRule(const std::string& address, uint16_t port) {
  std::string match =
      address.empty() ? "" : fmt::format("{} daddr {} ", isIpv6(address) ? "ip6" : "ip", address);
  return fmt::format(
      "add rule {} output meta mark {:#x} {}meta l4proto {{ tcp, udp }} th dport {} "
      "accept\n",
      kTable, engine::kSocketMark, match, port);
}

}  // namespace

LockdownPlan lockdownPlan(const std::string& document) {
  LockdownPlan plan;
  json parsed = json::parse(document, nullptr, false);
  // Unreadable text gives an empty plan, whose ruleset accepts nothing but loopback.
  if (!parsed.is_object()) return plan;

  auto inbounds = parsed.find("inbounds");
  if (inbounds != parsed.end() && inbounds->is_array()) {
    for (const json& inbound : *inbounds) {
      if (!inbound.is_object() || inbound.value("type", "") != "tun") continue;
      std::string name = inbound.value("interface_name", "");
      // With several tun inbounds the last one with an acceptable name counts.
      if (isInterfaceName(name)) plan.tunInterface = name;
    }
  }

  auto outbounds = parsed.find("outbounds");
  if (outbounds != parsed.end() && outbounds->is_array()) {
    for (const json& outbound : *outbounds) {
      if (!outbound.is_object()) continue;
      // An outbound carried through another reaches only that one's server.
      if (auto detour = outbound.find("detour"); detour != outbound.end() && detour->is_string() &&
                                                 !detour->get<std::string>().empty() &&
                                                 detour->get<std::string>() != "direct") {
        continue;
      }
      // Outbounds without a server and port, such as "block", add nothing.
      addEndpoint(outbound, plan);
      auto peers = outbound.find("peers");
      if (peers == outbound.end() || !peers->is_array()) continue;
      for (const json& peer : *peers) {
        // Peers can carry endpoints of their own, and each has to be reachable.
        if (peer.is_object()) addEndpoint(peer, plan);
      }
    }
  }

  // Host names are found through the document's direct plain resolvers; without a named server
  // nothing needs them.
  auto dns = parsed.find("dns");
  if (!plan.namedServerPorts.empty() && dns != parsed.end() && dns->is_object()) {
    auto servers = dns->find("servers");
    if (servers != dns->end() && servers->is_array()) {
      for (const json& server : *servers) {
        if (auto address = plainResolver(server)) addOnce(plan.resolvers, {*address, kDnsPort});
      }
    }
  }
  return plan;
}

// The chains drop by default, so a path missing from the plan stays closed.
std::string lockdownRuleset(const LockdownPlan& plan, bool create) {
  std::string text;
  if (create) {
    // The owner flag ties the table to the netlink socket that created it: other processes cannot
    // change it, and the kernel removes it when that socket closes.
    text += fmt::format("add table {} {{ flags owner; }}\n", kTable);
    for (std::string_view hook : {"output", "forward"}) {
      text += fmt::format("add chain {0} {1} {{ type filter hook {1} priority 0; policy drop; }}\n",
                          kTable, hook);
    }
  } else {
    // Flushing removes the rules but keeps the chains and their drop policy, so traffic is not let
    // through while the rules are being replaced.
    text += fmt::format("flush chain {} output\nflush chain {} forward\n", kTable, kTable);
  }
  text += fmt::format("add rule {} output oifname \"lo\" accept\n", kTable);
  // Tested again because the plan is plain data and the name goes into quoted rule text.
  if (isInterfaceName(plan.tunInterface)) {
    for (std::string_view hook : {"output", "forward"}) {
      text +=
          fmt::format("add rule {} {} oifname \"{}\" accept\n", kTable, hook, plan.tunInterface);
    }
  }
  for (const LockdownEndpoint& server : plan.servers) {
    // Parsed once more for the same reason; an entry that is not an IP literal gets no rule.
    if (auto address = canonicalAddress(server.address))
      text += endpointRule(*address, server.port);
  }
  for (uint16_t port : plan.namedServerPorts) text += endpointRule("", port);
  for (const LockdownEndpoint& resolver : plan.resolvers) {
    if (auto address = canonicalAddress(resolver.address)) {
      text += endpointRule(*address, resolver.port);
    }
  }
  return text;
}

}  // namespace quillnet::tunnel
