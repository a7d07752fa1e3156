#pragma once

// What the Windows side of capture installs, decided without touching the system so that every
// decision can be checked on either system: the adapter's settings, the routes into it, its DNS
// server, the filters of the filtering platform, the interface the engine's own sockets leave by,
// and what an instance that died left behind. tun_windows.cpp and tunnel/lockdown_windows.cpp put
// these plans in force.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/packet.h"
#include "engine/tun.h"

namespace quillnet::engine {

// An IPv4 or IPv6 prefix; IPv4 uses the first 4 bytes.
struct IpPrefix {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  int length = 0;
  static IpPrefix ipv4(packet::Ipv4 address, int length);
  // "a.b.c.d/n", "x::y/n", or an address alone (a host prefix); nullopt for anything else.
  static std::optional<IpPrefix> parse(const std::string& text);
  // Whether `other` lies inside this prefix (same family).
  bool contains(const IpPrefix& other) const;
  std::string text() const;
  bool operator==(const IpPrefix&) const = default;
};

// The metric of the routes we install. Routes are found again by it after a crash, so it is one
// no system default uses, within the 1 to 9999 that Windows' own tools accept; being /1 routes
// they win over the default route whatever the metric.
inline constexpr uint32_t kCaptureRouteMetric = 7166;
// The adapter's interface metric: lowest, so that the system asks the adapter's DNS server first.
inline constexpr uint32_t kAdapterInterfaceMetric = 1;
// Wintun's bounds for the MTU: IPv4's minimum and the largest packet its ring carries.
inline constexpr uint32_t kMinAdapterMtu = 576;
inline constexpr uint32_t kMaxAdapterMtu = 65535;

// The IPv4 halves that together cover every address: more specific than any default route, so
// the system's own default route stays untouched and still serves the engine's bound sockets.
std::vector<IpPrefix> captureRoutes();

// ---- Filters of the filtering platform ----

enum class FilterLayer : uint8_t { ConnectV4, ConnectV6, ForwardV4, ForwardV6 };
enum class FilterAction : uint8_t { Permit, Block };

inline constexpr uint8_t kProtocolTcp = 6;
inline constexpr uint8_t kProtocolUdp = 17;

// One filter: all of its conditions must hold (protocols: any one of them). The heaviest filter
// that matches within one sublayer decides there; a block in any sublayer wins over the others.
struct FilterRule {
  std::string name;
  FilterLayer layer = FilterLayer::ConnectV4;
  FilterAction action = FilterAction::Block;
  uint8_t weight = 0;       // 0 to 15
  bool loopback = false;    // the connection stays on the machine
  bool viaTunnel = false;   // it leaves by the adapter (the forwarding interface, when forwarded)
  bool ownProcess = false;  // it is made by this executable
  std::optional<IpPrefix> remote;
  std::vector<uint8_t> protocols;
  uint16_t remotePort = 0;  // 0: any
  uint16_t localPort = 0;   // 0: any
  bool operator==(const FilterRule&) const = default;
};

// What strict routing adds while the adapter is up: DNS only through the adapter (and the
// engine's own resolvers), IPv6 refused except on the machine and for the engine's own
// connections, as the adapter carries none.
std::vector<FilterRule> strictRouteFilters();

struct AdapterPlan {
  std::string name;
  packet::Ipv4 address = 0;
  int prefix = 0;
  uint32_t mtu = 0;
  // Into the adapter, on-link; empty without auto_route.
  std::vector<IpPrefix> routes;
  // The adapter's DNS server, a free host of its own subnet, so that queries go into the adapter
  // and reach the engine's DNS hijack; nullopt (the list is written empty) without auto_route.
  std::optional<packet::Ipv4> dnsServer;
  // The adapter's GUID, fixed by its name, so that a restart takes the settings and network
  // profile of the same adapter and overwrites what a dead instance left on it.
  std::array<uint8_t, 16> guid{};
  // Strict routing's filters (strictRouteFilters()), held while the routes are; empty unless
  // both auto_route and strict_route are on.
  std::vector<FilterRule> filters;
  bool operator==(const AdapterPlan&) const = default;
};

// The adapter for a TUN inbound: its settings and what auto_route and strict_route add to it.
// Errors: "tun: <cause>".
Result<AdapterPlan> planAdapter(const TunConfig& config);

// A GUID (in the byte order of the Windows GUID structure's fields, little-endian) derived from
// the adapter name alone.
std::array<uint8_t, 16> adapterGuid(const std::string& name);

// ---- The lockdown ----

// An address (a canonical literal, "" for any) and port that the engine itself may reach.
struct FilterOpening {
  std::string address;
  uint16_t port = 0;
  bool operator==(const FilterOpening&) const = default;
};

// The lockdown: nothing leaves except on the machine, through the adapter (when it is up, that
// is when `tunnelUp`), and the engine's own connections to `openings`; forwarded traffic only
// through the adapter. DHCP stays open so that the physical link keeps its address. An opening
// whose address is no IP literal is left out.
std::vector<FilterRule> lockdownFilters(const std::vector<FilterOpening>& openings, bool tunnelUp);

// ---- The interface the engine's own sockets leave by ----

struct RouteRow {
  IpPrefix destination;
  uint32_t interfaceIndex = 0;
  uint32_t metric = 0;           // the route's own
  uint32_t interfaceMetric = 0;  // the interface's, which the system adds to it
  bool interfaceUp = true;
};

// The interface of the best default route of one family that is not the adapter's: the lowest
// sum of route and interface metric, the lower index on a tie. nullopt when there is none.
std::optional<uint32_t> uplinkInterface(const std::vector<RouteRow>& routes, bool v6,
                                        uint32_t adapterIndex);

// The interface a socket of the engine's to `to` is bound to (0: none). Loopback needs no binding;
// anything else without an uplink is refused, as the capture routes would take the socket into
// the adapter and the engine would dial itself.
Result<uint32_t> socketBinding(std::optional<uint32_t> uplink, const asio::ip::address& to);

// The value IP_UNICAST_IF (IPv4: the index in network byte order) or IPV6_UNICAST_IF (IPv6: in
// host order) takes for `index`, as the option's DWORD in memory.
uint32_t unicastInterfaceOption(bool v6, uint32_t index);

// ---- After a crash ----

struct InstalledRoute {
  IpPrefix destination;
  uint64_t interfaceLuid = 0;
  uint32_t metric = 0;
  std::string interfaceAlias;  // "" when the interface is gone
  bool operator==(const InstalledRoute&) const = default;
};

// The routes an earlier instance installed and left: the capture halves with our metric, or on an
// adapter of our name. Everything else in `table` is the system's or another program's.
std::vector<InstalledRoute> leftoverRoutes(const std::vector<InstalledRoute>& table,
                                           const std::string& adapterName);

}  // namespace quillnet::engine
