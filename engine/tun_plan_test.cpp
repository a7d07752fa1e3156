/*
 * Checks the plans with tables of cases and without touching the system. The prefix, adapter,
 * uplink and leftover tests compare returned values directly. The filter tests run the rule lists
 * through a small model instead: matches() holds one rule against a Connection, decide() takes the
 * heaviest match of one list, and allowed() lets a block in any list win. They therefore state
 * which traffic passes, not which rules exist, and keep holding when rules are reordered or
 * renamed.
 */
#include "engine/tun_plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

namespace quillnet::engine {
namespace {

// Dereferences the result unchecked, so it is meant for literals that parse.
packet::Ipv4 ip(const char* text) { return *packet::parseIpv4(text); }

// Unchecked as well. An address alone becomes a host prefix, which lets the tests ask contains()
// about single addresses.
IpPrefix prefix(const char* text) { return *IpPrefix::parse(text); }

// The /28 and /33 pairs sit on either side of a boundary inside a byte: 15 and 16 in the last
// byte, 0x7f and 0x80 in the fifth. A mask that is off by one bit fails one of each pair.
TEST(TunPlanPrefixTest, ParsesAndContains) {
  struct Case {
    const char* outer;
    const char* inner;
    bool contains;
  } cases[] = {
      {"0.0.0.0/1", "10.1.2.3", true},
      {"0.0.0.0/1", "128.0.0.1", false},
      {"128.0.0.0/1", "200.1.1.1/32", true},
      {"172.19.0.0/28", "172.19.0.15", true},
      {"172.19.0.0/28", "172.19.0.16", false},
      {"10.0.0.0/8", "10.0.0.0/7", false},
      {"::/0", "2001:db8::1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefix(c.outer).contains(prefix(c.inner)), c.contains) << c.outer << " " << c.inner;
  }
  EXPECT_EQ(prefix("128.0.0.0/1").text(), "128.0.0.0/1");
  EXPECT_EQ(prefix("2001:db8::1").text(), "2001:db8::1/128");
  // The empty string and the host name fail as addresses. The others have a valid address and a
  // bad length: above the family's maximum, missing, or not made of digits, which is also why "-1"
  // is refused.
  for (const char* bad :
       {"", "quillnet.example", "10.0.0.1/33", "::1/129", "10.0.0.1/", "1.2.3.4/x", "1.2.3.4/-1"}) {
    EXPECT_FALSE(IpPrefix::parse(bad)) << bad;
  }
}

TEST(TunPlanAdapterTest, Table) {
  struct Case {
    const char* what;
    // Cases without an `.mtu` are refused by a check that runs before the MTU is looked at, so its
    // default plays no part in them.
    TunConfig config;
    std::string error;               // "" when the plan is made
    std::optional<std::string> dns;  // the DNS server's address
    bool strictFilters = false;      // strict routing's filters are held with the routes
  } cases[] = {
      {"the document's usual device",
       {.name = "quillnet-tun",
        .address = ip("172.19.0.1"),
        .prefix = 28,
        .mtu = 9000,
        .autoRoute = true,
        .strictRoute = true},
       "",
       "172.19.0.14",
       true},
      {"auto route without strict routing holds no filters",
       {.name = "quillnet-tun",
        .address = ip("172.19.0.1"),
        .prefix = 28,
        .mtu = 9000,
        .autoRoute = true},
       "",
       "172.19.0.14"},
      {"strict routing without auto route has nothing to guard",
       {.name = "quillnet-tun",
        .address = ip("172.19.0.1"),
        .prefix = 28,
        .mtu = 9000,
        .strictRoute = true},
       "",
       std::nullopt},
      {"a /24",
       {.name = "t", .address = ip("10.9.0.1"), .prefix = 24, .mtu = 1500, .autoRoute = true},
       "",
       "10.9.0.254"},
      {"own address on the top host",
       {.name = "t", .address = ip("10.9.0.254"), .prefix = 24, .mtu = 1500, .autoRoute = true},
       "",
       "10.9.0.1"},
      {"the top host is the neighbour",
       {.name = "t", .address = ip("10.9.0.253"), .prefix = 24, .mtu = 1500, .autoRoute = true},
       "",
       "10.9.0.1"},
      {"a /29 from its top",
       {.name = "t", .address = ip("10.9.0.6"), .prefix = 29, .mtu = 1500, .autoRoute = true},
       "",
       "10.9.0.1"},
      {"a /30 has no third host",
       {.name = "t", .address = ip("10.9.0.5"), .prefix = 30, .mtu = 1500, .autoRoute = true},
       "tun: 10.9.0.4/30 has no room for the adapter's DNS server",
       std::nullopt},
      {"nor has a /32",
       {.name = "t", .address = ip("10.9.0.4"), .prefix = 32, .mtu = 1500, .autoRoute = true},
       "tun: 10.9.0.4/32 has no room for the adapter's DNS server",
       std::nullopt},
      {"a /32 without auto_route needs none",
       {.name = "t", .address = ip("10.9.0.4"), .prefix = 32, .mtu = 1500},
       "",
       std::nullopt},
      {"without auto_route no routes and no DNS server",
       {.name = "t", .address = ip("10.9.0.1"), .prefix = 24, .mtu = 1500},
       "",
       std::nullopt},
      {"no name",
       {.name = "", .address = ip("10.9.0.1"), .prefix = 24},
       "tun: the adapter has no name",
       std::nullopt},
      {"a control character",
       {.name = "tun\n0", .address = ip("10.9.0.1"), .prefix = 24},
       "tun: the adapter name must be at most 127 printable characters",
       std::nullopt},
      {"a name too long",
       {.name = std::string(128, 'a'), .address = ip("10.9.0.1"), .prefix = 24},
       "tun: the adapter name must be at most 127 printable characters",
       std::nullopt},
      {"no address",
       {.name = "t", .address = 0, .prefix = 24},
       "tun: no IPv4 address for the adapter",
       std::nullopt},
      {"prefix 0",
       {.name = "t", .address = ip("10.9.0.1"), .prefix = 0},
       "tun: prefix length 0 is outside 1 to 32",
       std::nullopt},
      {"MTU too small",
       {.name = "t", .address = ip("10.9.0.1"), .prefix = 24, .mtu = 575},
       "tun: MTU 575 is outside 576 to 65535",
       std::nullopt},
      {"MTU too large",
       {.name = "t", .address = ip("10.9.0.1"), .prefix = 24, .mtu = 65536},
       "tun: MTU 65536 is outside 576 to 65535",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = planAdapter(c.config);
    // A refused plan has no value to look at, so the case ends after its message is compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->name, c.config.name);
    EXPECT_EQ(plan->address, c.config.address);
    EXPECT_EQ(plan->prefix, c.config.prefix);
    EXPECT_EQ(plan->mtu, c.config.mtu);
    // Routes depend on autoRoute alone; the case with strictRoute but no autoRoute expects none.
    EXPECT_EQ(plan->routes.empty(), !c.config.autoRoute);
    if (c.config.autoRoute) {
      EXPECT_EQ(plan->routes, captureRoutes());
    }
    // An ASSERT, because the lines below dereference the server whenever the case names one.
    ASSERT_EQ(plan->dnsServer.has_value(), c.dns.has_value());
    if (c.dns) {
      EXPECT_EQ(packet::ipv4Text(*plan->dnsServer), *c.dns);
    }
    EXPECT_EQ(plan->guid, adapterGuid(c.config.name));
    // Compared in the cases without filters too, so a filter that appears without both options
    // fails here.
    EXPECT_EQ(plan->filters, c.strictFilters ? strictRouteFilters() : std::vector<FilterRule>());
  }
}

TEST(TunPlanAdapterTest, CaptureRoutesCoverEveryAddressOnce) {
  std::vector<IpPrefix> routes = captureRoutes();
  for (const char* address :
       {"0.0.0.0", "1.1.1.1", "127.255.255.255", "128.0.0.0", "255.255.255.255"}) {
    int covering = 0;
    for (const IpPrefix& route : routes) covering += route.contains(prefix(address)) ? 1 : 0;
    EXPECT_EQ(covering, 1) << address;
  }
}

TEST(TunPlanAdapterTest, GuidFollowsTheNameAlone) {
  auto guid = adapterGuid("quillnet-tun");
  EXPECT_EQ(guid, adapterGuid("quillnet-tun"));
  EXPECT_NE(guid, adapterGuid("quillnet-tun2"));
  // An empty name still hashes to a GUID; it is planAdapter() that refuses such a name.
  EXPECT_NE(adapterGuid(""), adapterGuid("a"));
  // Data3 is stored little-endian, so its top nibble is in byte 7 and not in byte 6.
  EXPECT_EQ(guid[7] >> 4, 8);       // version
  EXPECT_EQ(guid[8] & 0xc0, 0x80);  // variant
}

// A connection as the filtering platform sees it at one layer.
struct Connection {
  // The defaults describe another program's TCP connection to port 443 that leaves the machine
  // around the adapter. A case names the fields that differ, so a flag left out counts as false.
  FilterLayer layer = FilterLayer::ConnectV4;
  const char* remote = "203.0.113.9";
  uint8_t protocol = kProtocolTcp;
  uint16_t remotePort = 443;
  uint16_t localPort = 50000;
  bool loopback = false;
  bool viaTunnel = false;
  bool ownProcess = false;
};

// A condition that a rule leaves at its default does not restrict anything. The flags work one
// way: a rule without `loopback` matches loopback connections as well, which is why the general
// blocks need permits above them.
bool matches(const FilterRule& rule, const Connection& c) {
  if (rule.layer != c.layer) return false;
  if (rule.loopback && !c.loopback) return false;
  if (rule.viaTunnel && !c.viaTunnel) return false;
  if (rule.ownProcess && !c.ownProcess) return false;
  // The remote address is parsed just for rules that name one. With a rule of the other family
  // contains() is false, so the rule does not match.
  if (rule.remote && !rule.remote->contains(prefix(c.remote))) return false;
  // An empty protocol list stands for any protocol; otherwise one hit is enough.
  if (!rule.protocols.empty() &&
      std::find(rule.protocols.begin(), rule.protocols.end(), c.protocol) == rule.protocols.end()) {
    return false;
  }
  if (rule.remotePort != 0 && rule.remotePort != c.remotePort) return false;
  if (rule.localPort != 0 && rule.localPort != c.localPort) return false;
  return true;
}

// One sublayer's decision: its heaviest matching filter; none matching lets the connection be.
FilterAction decide(const std::vector<FilterRule>& sublayer, const Connection& c) {
  const FilterRule* best = nullptr;
  for (const FilterRule& rule : sublayer) {
    // On equal weights the earlier rule stays. That cannot change a result with the lists tested
    // here, because their weight follows from the action, so rules of equal weight decide alike.
    if (matches(rule, c) && (!best || rule.weight > best->weight)) best = &rule;
  }
  return best ? best->action : FilterAction::Permit;
}

// Across sublayers a block wins.
bool allowed(const std::vector<std::vector<FilterRule>>& sublayers, const Connection& c) {
  // An empty set of lists allows everything, and so does a list in which no rule matches.
  for (const auto& sublayer : sublayers) {
    if (decide(sublayer, c) == FilterAction::Block) return false;
  }
  return true;
}

TEST(TunPlanFilterTest, WeightsStayInTheFilterRange) {
  // The opening without an address adds a rule for each family, and `true` adds the adapter's
  // rules, so these kinds of permit are checked too.
  for (const auto& rules : {strictRouteFilters(), lockdownFilters({{"", 443}}, true)}) {
    for (const FilterRule& rule : rules) EXPECT_LE(rule.weight, 15) << rule.name;
  }
}

// Each permit is paired with a similar connection that lacks its condition: DNS through the
// adapter against DNS to the router, the engine's resolver against a public one used by another
// program, IPv6 on the machine against IPv6 going out.
TEST(TunPlanFilterTest, StrictRouting) {
  using L = FilterLayer;
  // The IPv4 case on port 445 matches no rule at all and passes for that reason: strict routing
  // filters DNS and IPv6, and leaves other IPv4 to the routes.
  struct Case {
    const char* what;
    Connection c;
    bool allowed;
  } cases[] = {
      {"DNS through the adapter",
       {.remote = "172.19.0.14", .protocol = kProtocolUdp, .remotePort = 53, .viaTunnel = true},
       true},
      {"DNS over TCP through the adapter", {.remotePort = 53, .viaTunnel = true}, true},
      {"DNS to the router",
       {.remote = "192.168.1.1", .protocol = kProtocolUdp, .remotePort = 53},
       false},
      {"DNS over TCP to a public resolver", {.remote = "9.9.9.9", .remotePort = 53}, false},
      {"the engine's own resolver",
       {.remote = "9.9.9.9", .protocol = kProtocolUdp, .remotePort = 53, .ownProcess = true},
       true},
      {"other IPv4 traffic is the routes' concern",
       {.remote = "192.168.1.20", .remotePort = 445},
       true},
      {"IPv6 out", {.layer = L::ConnectV6, .remote = "2001:db8::1"}, false},
      {"IPv6 DNS", {.layer = L::ConnectV6, .remote = "2001:db8::53", .remotePort = 53}, false},
      {"IPv6 on the machine", {.layer = L::ConnectV6, .remote = "::1", .loopback = true}, true},
      {"the engine's own IPv6 server",
       {.layer = L::ConnectV6, .remote = "2001:db8::2", .ownProcess = true},
       true},
  };
  std::vector<FilterRule> strict = strictRouteFilters();
  for (const Case& c : cases) EXPECT_EQ(allowed({strict}, c.c), c.allowed) << c.what;
}

// Strict routing lets unmatched traffic through, whereas the lockdown ends in a block for each
// layer, so here a connection passes when some permit matches it. The cases change one property at
// a time, such as the port, the process or the protocol, to show that all conditions of a permit
// have to hold.
TEST(TunPlanFilterTest, Lockdown) {
  using L = FilterLayer;
  // The first four openings yield permits. The entry without an address opens port 2053 for the
  // engine in both families, which the two cases about a named server rely on.
  std::vector<FilterOpening> openings = {
      {"198.51.100.7", 443}, {"2001:db8::7", 8443},   {"", 2053},
      {"192.0.2.53", 53},    {"198.51.100.0/24", 80},  // a prefix opens nothing
      {"vpn.example", 443},                            // neither does a name
      {"198.51.100.8", 0},                             // nor port 0
  };
  // The case for port 0 connects to port 1: had the opening been turned into a rule, its port 0
  // would mean any port and the connection would pass.
  struct Case {
    const char* what;
    Connection c;
    bool allowed;
  } cases[] = {
      {"the engine to its server", {.remote = "198.51.100.7", .ownProcess = true}, true},
      {"the engine to its server over UDP",
       {.remote = "198.51.100.7", .protocol = kProtocolUdp, .ownProcess = true},
       true},
      {"another program to that server", {.remote = "198.51.100.7"}, false},
      {"the engine to its server on another port",
       {.remote = "198.51.100.7", .remotePort = 22, .ownProcess = true},
       false},
      {"the engine elsewhere", {.remote = "198.51.100.9", .ownProcess = true}, false},
      {"the engine to its IPv6 server",
       {.layer = L::ConnectV6, .remote = "2001:db8::7", .remotePort = 8443, .ownProcess = true},
       true},
      {"a named server's port, any address",
       {.remote = "203.0.113.200", .remotePort = 2053, .ownProcess = true},
       true},
      {"a named server's port over IPv6",
       {.layer = L::ConnectV6, .remote = "2001:db8::99", .remotePort = 2053, .ownProcess = true},
       true},
      {"the resolver that finds it",
       {.remote = "192.0.2.53", .protocol = kProtocolUdp, .remotePort = 53, .ownProcess = true},
       true},
      {"a prefix opening",
       {.remote = "198.51.100.10", .remotePort = 80, .ownProcess = true},
       false},
      {"port 0 opening", {.remote = "198.51.100.8", .remotePort = 1, .ownProcess = true}, false},
      {"the local network", {.remote = "192.168.1.20", .remotePort = 445}, false},
      {"through the adapter", {.remote = "93.184.216.34", .viaTunnel = true}, true},
      {"on the machine", {.remote = "127.0.0.1", .loopback = true}, true},
      {"IPv6 on the machine", {.layer = L::ConnectV6, .remote = "::1", .loopback = true}, true},
      {"DHCP renewal",
       {.remote = "192.168.1.1", .protocol = kProtocolUdp, .remotePort = 67, .localPort = 68},
       true},
      {"DHCP's port over TCP",
       {.remote = "192.168.1.1", .protocol = kProtocolTcp, .remotePort = 67, .localPort = 68},
       false},
      {"DHCPv6",
       {.layer = L::ConnectV6,
        .remote = "ff02::1:2",
        .protocol = kProtocolUdp,
        .remotePort = 547,
        .localPort = 546},
       true},
      {"a virtual machine's traffic forwarded out", {.layer = L::ForwardV4}, false},
      {"a virtual machine's IPv6 forwarded out",
       {.layer = L::ForwardV6, .remote = "2001:db8::1"},
       false},
      {"forwarded into the adapter", {.layer = L::ForwardV4, .viaTunnel = true}, true},
  };
  // Built with the tunnel up, so the cases marked `viaTunnel` have a permit at the connect and
  // forward layers.
  std::vector<FilterRule> lockdown = lockdownFilters(openings, true);
  for (const Case& c : cases) EXPECT_EQ(allowed({lockdown}, c.c), c.allowed) << c.what;

  // Between attempts the adapter is gone: nothing goes "through" it, the rest holds.
  std::vector<FilterRule> noTunnel = lockdownFilters(openings, false);
  // The connection still claims to leave by the adapter, but without the tunnel there is no permit
  // for it and the general block decides.
  EXPECT_FALSE(allowed({noTunnel}, {.remote = "93.184.216.34", .viaTunnel = true}));
  EXPECT_TRUE(allowed({noTunnel}, {.remote = "198.51.100.7", .ownProcess = true}));
  EXPECT_TRUE(allowed({noTunnel}, {.remote = "127.0.0.1", .loopback = true}));

  // With strict routing beside it (its own sublayer), both must let a connection through.
  std::vector<FilterRule> strict = strictRouteFilters();
  // Both lists refuse this one: it is not the engine's connection, so neither the opening for port
  // 2053 nor strict routing's permit for the engine applies.
  EXPECT_FALSE(allowed({lockdown, strict},
                       {.layer = L::ConnectV6, .remote = "2001:db8::99", .remotePort = 443}));
  // Passes through a different permit in each list: the lockdown's opening for this address and
  // port, and strict routing's permit for the engine's IPv6.
  EXPECT_TRUE(allowed(
      {lockdown, strict},
      {.layer = L::ConnectV6, .remote = "2001:db8::7", .remotePort = 8443, .ownProcess = true}));
  // Likewise allowed twice, by the lockdown's adapter permit and by strict routing's permit for
  // DNS through the adapter.
  EXPECT_TRUE(allowed(
      {lockdown, strict},
      {.remote = "172.19.0.14", .protocol = kProtocolUdp, .remotePort = 53, .viaTunnel = true}));

  // Nothing to reach: still only the machine, the adapter and DHCP.
  std::vector<FilterRule> empty = lockdownFilters({}, true);
  // The same connection passed above thanks to its opening; without openings the engine has no
  // more rights here than other programs.
  EXPECT_FALSE(allowed({empty}, {.remote = "198.51.100.7", .ownProcess = true}));
}

// The sums decide: 0 + 50 against 10 + 25 picks interface 9 although its route metric is higher,
// and 5 + 20 against 0 + 25 is a tie that the lower index wins.
TEST(TunPlanUplinkTest, Table) {
  auto v4 = [](uint32_t index, uint32_t metric, uint32_t ifMetric, bool up = true) {
    return RouteRow{prefix("0.0.0.0/0"), index, metric, ifMetric, up};
  };
  auto v6 = [](uint32_t index, uint32_t metric, uint32_t ifMetric) {
    return RouteRow{prefix("::/0"), index, metric, ifMetric, true};
  };
  // The capture halves below are on interface 5 and not on this one, so their length alone has to
  // exclude them.
  const uint32_t tun = 40;
  struct Case {
    const char* what;
    std::vector<RouteRow> routes;
    bool v6;
    std::optional<uint32_t> expected;
  } cases[] = {
      {"one default route", {v4(7, 0, 25)}, false, 7},
      {"lowest sum of both metrics", {v4(7, 0, 50), v4(9, 10, 25)}, false, 9},
      {"a tie goes to the lower index", {v4(12, 5, 20), v4(9, 0, 25)}, false, 9},
      {"the adapter's own default never", {v4(tun, 0, 1), v4(7, 0, 25)}, false, 7},
      {"an interface that is down never", {v4(3, 0, 5, false), v4(7, 0, 25)}, false, 7},
      {"the capture halves are no default",
       {{prefix("0.0.0.0/1"), 5, 0, 1, true}, {prefix("128.0.0.0/1"), 5, 0, 1, true}},
       false,
       std::nullopt},
      {"other families apart", {v4(7, 0, 25), v6(8, 0, 25)}, true, 8},
      {"nothing", {}, false, std::nullopt},
  };
  // The adapter's own route would win on its sum, 1 against 25, if its index were not skipped; the
  // interface that is down, with a sum of 5, would win as well.
  for (const Case& c : cases) EXPECT_EQ(uplinkInterface(c.routes, c.v6, tun), c.expected) << c.what;
}

// An index of 0 and a refusal are different outcomes: 0 means the socket may go unbound, as for
// loopback, while an error means it must not be opened towards that address.
TEST(TunPlanUplinkTest, SocketBinding) {
  auto at = [](const char* text) { return asio::ip::make_address(text); };
  struct Case {
    const char* what;
    std::optional<uint32_t> uplink;
    const char* to;
    std::optional<uint32_t> bound;  // nullopt: refused
  } cases[] = {
      {"a server by the uplink", 7, "198.51.100.7", 7},
      {"loopback unbound", 7, "127.0.0.1", 0},
      {"loopback needs no uplink", std::nullopt, "::1", 0},
      {"no uplink refuses the server", std::nullopt, "198.51.100.7", std::nullopt},
      {"no IPv6 uplink refuses an IPv6 server", std::nullopt, "2001:db8::7", std::nullopt},
  };
  for (const Case& c : cases) {
    auto bound = socketBinding(c.uplink, at(c.to));
    // Tests whether the optional holds a value, not the number in it, so the loopback cases with 0
    // take this branch.
    if (c.bound) {
      ASSERT_TRUE(bound.ok()) << c.what;
      EXPECT_EQ(*bound, *c.bound) << c.what;
    } else {
      ASSERT_FALSE(bound.ok()) << c.what;
      // The address appears in the message as asio prints it, so the refused cases use literals
      // already in that form.
      EXPECT_EQ(
          bound.error().message(),
          fmt::format("no network to reach {} by: the only default route is the tunnel's", c.to))
          << c.what;
    }
  }
}

// Four different bytes make any swap visible. Copying the value back into bytes checks its layout
// in memory, so the expectations hold on a host of either byte order.
TEST(TunPlanUplinkTest, UnicastInterfaceOptionByteOrder) {
  uint32_t v4 = unicastInterfaceOption(false, 0x0102a0b7);
  uint8_t bytes[4];
  std::memcpy(bytes, &v4, 4);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[1], 0x02);
  EXPECT_EQ(bytes[2], 0xa0);
  EXPECT_EQ(bytes[3], 0xb7);
  // For IPv6 the index has to come back unchanged.
  EXPECT_EQ(unicastInterfaceOption(true, 0x0102a0b7), 0x0102a0b7u);
}

TEST(TunPlanLeftoverTest, Table) {
  auto route = [](const char* destination, uint32_t metric, const char* alias) {
    // The same LUID in all rows shows that it has no influence on the choice.
    return InstalledRoute{prefix(destination), 0x6000001000000ULL, metric, alias};
  };
  std::vector<InstalledRoute> table = {
      route("0.0.0.0/1", kCaptureRouteMetric, ""),               // adapter gone
      route("128.0.0.0/1", kCaptureRouteMetric, "renamed"),      // our metric
      route("0.0.0.0/1", 0, "quillnet-tun"),                     // on our adapter
      route("0.0.0.0/0", kCaptureRouteMetric, "Ethernet"),       // a default route
      route("0.0.0.0/1", 0, "OtherVPN"),                         // another program's
      route("10.0.0.0/8", kCaptureRouteMetric, "quillnet-tun"),  // not a capture half
      route("128.0.0.0/1", 5, "Wi-Fi"),                          // another program's
  };
  // Matching rows are returned whole and in the order of the table, since the vectors are compared
  // element by element.
  std::vector<InstalledRoute> expected = {table[0], table[1], table[2]};
  EXPECT_EQ(leftoverRoutes(table, "quillnet-tun"), expected);
  // Without a name, only the metric marks ours.
  EXPECT_EQ(leftoverRoutes(table, ""), (std::vector<InstalledRoute>{table[0], table[1]}));
  EXPECT_TRUE(leftoverRoutes({}, "quillnet-tun").empty());
}

}  // namespace
}  // namespace quillnet::engine
