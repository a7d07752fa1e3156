/*
 * Turns a TUN configuration, a list of openings and snapshots of the route table into plain data:
 * adapter settings, filter rules, an interface index. No function here keeps state, so equal input
 * gives equal plans. planAdapter() combines captureRoutes(), adapterGuid() and
 * strictRouteFilters(), while lockdownFilters() stands apart from it. uplinkInterface() finds the
 * index that socketBinding() passes on or refuses, and unicastInterfaceOption() encodes such an
 * index. leftoverRoutes() compares against captureRoutes() too, so changing those prefixes also
 * changes which old routes are recognised.
 */
#include "engine/tun_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace quillnet::engine {
namespace {

constexpr uint16_t kDnsPort = 53;
// Permits outweigh blocks, so within one list a matching permit beats a matching block wherever
// the two stand.
constexpr uint8_t kPermitWeight = 12;
constexpr uint8_t kBlockWeight = 0;

// Compares the whole bytes first, then the leading bits of the next one. For length 33 that is 4
// bytes and 1 bit, with mask 0x80.
bool prefixBitsEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                     int length) {
  int whole = length / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  int rest = length % 8;
  // Also keeps a length of 128 from reading a byte past the end of the arrays.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// FNV-1a, 64 bits, from a chosen offset basis.
uint64_t fnv1a(const std::string& text, uint64_t basis) {
  uint64_t hash = basis;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

FilterRule rule(std::string name, FilterLayer layer, FilterAction action) {
  FilterRule r;
  r.name = std::move(name);
  r.layer = layer;
  r.action = action;
  r.weight = action == FilterAction::Permit ? kPermitWeight : kBlockWeight;
  return r;
}

}  // namespace

IpPrefix IpPrefix::ipv4(packet::Ipv4 address, int length) {
  IpPrefix p;
  p.bytes[0] = static_cast<uint8_t>(address >> 24);
  p.bytes[1] = static_cast<uint8_t>(address >> 16);
  p.bytes[2] = static_cast<uint8_t>(address >> 8);
  p.bytes[3] = static_cast<uint8_t>(address);
  p.length = length;
  return p;
}

std::optional<IpPrefix> IpPrefix::parse(const std::string& text) {
  auto slash = text.find('/');
  std::string address = text.substr(0, slash);
  error_code ec;
  asio::ip::address parsed = asio::ip::make_address(address, ec);
  if (ec) return std::nullopt;
  IpPrefix p;
  p.v6 = parsed.is_v6();
  int maximum = p.v6 ? 128 : 32;
  p.length = maximum;
  if (slash != std::string::npos) {
    std::string digits = text.substr(slash + 1);
    // At most three digits reach std::stoi, so it can neither throw nor overflow.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    p.length = std::stoi(digits);
    if (p.length > maximum) return std::nullopt;
  }
  if (p.v6) {
    auto raw = parsed.to_v6().to_bytes();
    std::copy(raw.begin(), raw.end(), p.bytes.begin());
  } else {
    auto raw = parsed.to_v4().to_bytes();
    std::copy(raw.begin(), raw.end(), p.bytes.begin());
  }
  return p;
}

bool IpPrefix::contains(const IpPrefix& other) const {
  return v6 == other.v6 && other.length >= length && prefixBitsEqual(bytes, other.bytes, length);
}

std::string IpPrefix::text() const {
  std::string address;
  if (v6) {
    asio::ip::address_v6::bytes_type raw;
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    address = asio::ip::address_v6(raw).to_string();
  } else {
    address = asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
  }
  return fmt::format("{}/{}", address, length);
}

std::vector<IpPrefix> captureRoutes() {
  return {IpPrefix::ipv4(0x00000000, 1), IpPrefix::ipv4(0x80000000, 1)};
}

// Two 64-bit hashes of the name with different starting values fill the 16 bytes, lowest byte
// first. Changing either value gives existing names a new GUID, and with it a new adapter
// identity.
std::array<uint8_t, 16> adapterGuid(const std::string& name) {
  uint64_t halves[2] = {fnv1a(name, 0xcbf29ce484222325ULL), fnv1a(name, 0x716e716e716e716eULL)};
  std::array<uint8_t, 16> guid{};
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(halves[i / 8] >> (8 * (i % 8)));
  // A version-8 (made here) GUID of the RFC 4122 variant: Data3's top nibble, Data4[0]'s top bits.
  guid[7] = static_cast<uint8_t>((guid[7] & 0x0f) | 0x80);
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3f) | 0x80);
  return guid;
}

Result<AdapterPlan> planAdapter(const TunConfig& config) {
  if (config.name.empty()) return Error("tun: the adapter has no name");
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would otherwise
  // be negative and count as control characters.
  if (config.name.size() > 127 || std::any_of(config.name.begin(), config.name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    return Error("tun: the adapter name must be at most 127 printable characters");
  }
  if (config.address == 0) return Error("tun: no IPv4 address for the adapter");
  // Prefix 0 must not get past here, because the mask below would shift a 32-bit value by 32,
  // which is undefined.
  if (config.prefix < 1 || config.prefix > 32) {
    return errorf("tun: prefix length {} is outside 1 to 32", config.prefix);
  }
  if (config.mtu < kMinAdapterMtu || config.mtu > kMaxAdapterMtu) {
    return errorf("tun: MTU {} is outside {} to {}", config.mtu, kMinAdapterMtu, kMaxAdapterMtu);
  }
  AdapterPlan plan;
  plan.name = config.name;
  plan.address = config.address;
  plan.prefix = config.prefix;
  plan.mtu = config.mtu;
  plan.guid = adapterGuid(config.name);
  if (config.autoRoute) {
    plan.routes = captureRoutes();
    // Nested under autoRoute on purpose: strictRoute alone yields no filters.
    if (config.strictRoute) plan.filters = strictRouteFilters();
    // A host of the subnet that is neither the adapter's address nor a neighbour of it (the
    // engine's stack answers captured flows from a neighbour): the top one, else the first.
    packet::Ipv4 mask = 0xffffffffU << (32 - config.prefix);
    packet::Ipv4 network = config.address & mask, broadcast = network | ~mask;
    // Rules out the address and both of its neighbours. A /31 or /32 has no candidate at all; for
    // a /32, `broadcast - 1` would even lie outside the subnet.
    auto free = [&](packet::Ipv4 host) {
      return config.prefix <= 30 && host != config.address && host != config.address + 1 &&
             host != config.address - 1;
    };
    if (free(broadcast - 1)) {
      plan.dnsServer = broadcast - 1;
    } else if (free(network + 1)) {
      plan.dnsServer = network + 1;
    } else {
      return errorf("tun: {}/{} has no room for the adapter's DNS server",
                    packet::ipv4Text(network), config.prefix);
    }
  }
  return plan;
}

// Two groups of the same shape, permits over one general block: DNS at the IPv4 layer, then IPv6
// as a whole. IPv6 DNS needs no rule of its own, since the IPv6 block covers it.
std::vector<FilterRule> strictRouteFilters() {
  std::vector<FilterRule> rules;
  auto dns = [](std::string name, FilterAction action) {
    FilterRule r = rule(std::move(name), FilterLayer::ConnectV4, action);
    r.protocols = {kProtocolUdp, kProtocolTcp};
    r.remotePort = kDnsPort;
    return r;
  };
  FilterRule viaTunnel = dns("DNS through the adapter", FilterAction::Permit);
  viaTunnel.viaTunnel = true;
  rules.push_back(viaTunnel);
  FilterRule own = dns("DNS of the engine's own resolvers", FilterAction::Permit);
  own.ownProcess = true;
  rules.push_back(own);
  rules.push_back(dns("DNS around the adapter", FilterAction::Block));

  FilterRule loopback = rule("IPv6 on this machine", FilterLayer::ConnectV6, FilterAction::Permit);
  loopback.loopback = true;
  rules.push_back(loopback);

  FilterRule ownV6 =
      rule("The engine's own IPv6 connections", FilterLayer::ConnectV6, FilterAction::Permit);
  ownV6.ownProcess = true;
  rules.push_back(ownV6);

  rules.push_back(
      rule("IPv6, which the adapter does not carry", FilterLayer::ConnectV6, FilterAction::Block));
  return rules;
}

// Builds permits first and ends with a block for all four layers. Since the weights decide, the
// order serves the reader and not the outcome.
std::vector<FilterRule> lockdownFilters(const std::vector<FilterOpening>& openings, bool tunnelUp) {
  std::vector<FilterRule> rules;
  const std::vector<uint8_t> tcpUdp = {kProtocolTcp, kProtocolUdp};
  constexpr FilterLayer kConnect[] = {FilterLayer::ConnectV4, FilterLayer::ConnectV6};
  constexpr FilterLayer kForward[] = {FilterLayer::ForwardV4, FilterLayer::ForwardV6};

  for (FilterLayer layer : kConnect) {
    FilterRule r = rule("Lockdown: this machine", layer, FilterAction::Permit);
    r.loopback = true;
    rules.push_back(r);
  }
  if (tunnelUp) {
    // The arrays decay to pointers in this list, so the bound 2 of the inner loop has to match
    // their length. The same holds for the final loop.
    for (const auto* layers : {kConnect, kForward}) {
      for (int i = 0; i < 2; ++i) {
        FilterRule r = rule("Lockdown: through the adapter", layers[i], FilterAction::Permit);
        r.viaTunnel = true;
        rules.push_back(r);
      }
    }
  }
  // DHCP (client port to server port) for both families.
  const std::tuple<FilterLayer, uint16_t, uint16_t> dhcp[] = {{FilterLayer::ConnectV4, 68, 67},
                                                              {FilterLayer::ConnectV6, 546, 547}};
  for (const auto& [layer, local, remote] : dhcp) {
    FilterRule r = rule("Lockdown: DHCP", layer, FilterAction::Permit);
    r.protocols = {kProtocolUdp};
    r.localPort = local;
    r.remotePort = remote;
    rules.push_back(r);
  }
  for (const FilterOpening& opening : openings) {
    // In a rule, port 0 means any port, so letting this through would open the whole address.
    if (opening.port == 0) continue;
    FilterRule r =
        rule("Lockdown: the engine's server", FilterLayer::ConnectV4, FilterAction::Permit);
    r.ownProcess = true;
    r.protocols = tcpUdp;
    r.remotePort = opening.port;
    // No address to pin, so the port is opened for both families; `ownProcess` still limits it to
    // the engine.
    if (opening.address.empty()) {
      for (FilterLayer layer : kConnect) {
        r.layer = layer;
        rules.push_back(r);
      }
      continue;
    }
    // Only an address alone: a prefix would open a whole network.
    if (opening.address.find('/') != std::string::npos) continue;
    auto address = IpPrefix::parse(opening.address);
    // A host name ends up here and opens nothing.
    if (!address) continue;
    r.layer = address->v6 ? FilterLayer::ConnectV6 : FilterLayer::ConnectV4;
    r.remote = *address;
    rules.push_back(r);
  }
  for (const auto* layers : {kConnect, kForward}) {
    for (int i = 0; i < 2; ++i) {
      rules.push_back(rule("Lockdown: everything else", layers[i], FilterAction::Block));
    }
  }
  return rules;
}

// Destinations of length 0 are the default routes, so the /1 capture routes drop out by their
// length, whatever interface they are on.
std::optional<uint32_t> uplinkInterface(const std::vector<RouteRow>& routes, bool v6,
                                        uint32_t adapterIndex) {
  std::optional<std::pair<uint64_t, uint32_t>> best;
  for (const RouteRow& row : routes) {
    if (row.destination.v6 != v6 || row.destination.length != 0 || !row.interfaceUp ||
        row.interfaceIndex == adapterIndex) {
      continue;
    }
    // Summed in 64 bits, as two large 32-bit metrics could wrap and look cheap. The pair compares
    // by sum first and by index on a tie.
    std::pair<uint64_t, uint32_t> key{uint64_t{row.metric} + row.interfaceMetric,
                                      row.interfaceIndex};
    if (!best || key < *best) best = key;
  }
  if (!best) return std::nullopt;
  return best->second;
}

Result<uint32_t> socketBinding(std::optional<uint32_t> uplink, const asio::ip::address& to) {
  // Has to come before the uplink check, so that loopback works without any network.
  if (to.is_loopback()) return 0u;
  if (!uplink) {
    return errorf("no network to reach {} by: the only default route is the tunnel's",
                  to.to_string());
  }
  return *uplink;
}

uint32_t unicastInterfaceOption(bool v6, uint32_t index) {
  // For IPv4 the bytes are laid out in memory order and copied, which works on either byte order:
  // index 7 becomes 00 00 00 07.
  if (v6) return index;
  const uint8_t bigEndian[4] = {static_cast<uint8_t>(index >> 24),
                                static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 8),
                                static_cast<uint8_t>(index)};
  uint32_t value;
  std::memcpy(&value, bigEndian, sizeof value);
  return value;
}

std::vector<InstalledRoute> leftoverRoutes(const std::vector<InstalledRoute>& table,
                                           const std::string& adapterName) {
  std::vector<IpPrefix> capture = captureRoutes();
  std::vector<InstalledRoute> left;
  for (const InstalledRoute& route : table) {
    if (std::find(capture.begin(), capture.end(), route.destination) == capture.end()) continue;
    // Either mark is enough. An empty name must not be compared, because a route whose interface
    // is gone has an empty alias too and would match it.
    bool ours = route.metric == kCaptureRouteMetric ||
                (!adapterName.empty() && route.interfaceAlias == adapterName);
    if (ours) left.push_back(route);
  }
  return left;
}

}  // namespace quillnet::engine
