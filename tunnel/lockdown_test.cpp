/*
 * Checks what a lockdown lets out, from the engine document down to the nftables text. The first
 * test serialises small JSON documents, runs lockdownPlan over each and compares the result with a
 * hand-written plan. The second gives ready plans to lockdownRuleset and compares the whole
 * command text, so a change in rule order or spacing fails it too. Both work on values alone: no
 * block is put in force.
 */
#include "tunnel/lockdown.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quillnet::tunnel {
namespace {

using nlohmann::json;

json tun() { return {{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "quillnet-tun"}}; }

// Carries no "detour", so the engine dials it itself and its endpoint belongs in the plan.
json proxy(const std::string& tag, const std::string& server, int port) {
  return {{"type", "shadowsocks"}, {"tag", tag}, {"server", server}, {"server_port", port}};
}

json document(json inbounds, json outbounds, json dnsServers = json::array()) {
  return {{"dns", {{"servers", dnsServers}}}, {"inbounds", inbounds}, {"outbounds", outbounds}};
}

TEST(LockdownPlan, LetsOutTheServersTheEngineDialsItself) {
  // None of these three has a "server", so they add nothing to a plan: the latency-only case holds
  // just them and expects an empty one.
  const json fixed = json::array({{{"type", "block"}, {"tag", "block"}},
                                  {{"type", "direct"}, {"tag", "direct"}},
                                  {{"type", "dns"}, {"tag", "dns-out"}}});
  auto with = [&](std::vector<json> extra) {
    json outbounds = fixed;
    for (json& o : extra) outbounds.push_back(std::move(o));
    return outbounds;
  };
  // Only the second can show up in a plan: the first is reached through another outbound, the
  // second directly, and its address without a port is expected with port 53.
  const json directResolver = {
      {{"tag", "dns-cfg-doh-1.1.1.1"}, {"address", "https://1.1.1.1/dns-query"}, {"detour", "s1"}},
      {{"tag", "dns-direct"}, {"address", "10.9.0.53"}, {"detour", "direct"}}};
  struct Case {
    const char* name;
    std::string document;
    LockdownPlan plan;
  };
  const Case cases[] = {
      {"unreadable document lets nothing out", "{not json", {}},
      {"latency-only document: no device, no fixed outbound",
       document(json::array(), fixed).dump(),
       {}},
      {"servers by address, canonical and once each",
       document(json::array({tun()}),
                with({proxy("a", "10.0.0.2", 8388), proxy("b", "fd00:0:0::2", 443),
                      proxy("c", "10.0.0.2", 8388), proxy("d", "10.0.0.2", 443)}))
           .dump(),
       {.tunInterface = "quillnet-tun",
        .servers = {{"10.0.0.2", 8388}, {"fd00::2", 443}, {"10.0.0.2", 443}}}},
      {"a server by name opens its port and the direct resolvers",
       document(json::array({tun()}),
                with({proxy("a", "vpn.example.test", 443), proxy("b", "10.0.0.3", 443)}),
                directResolver)
           .dump(),
       {.tunInterface = "quillnet-tun",
        .servers = {{"10.0.0.3", 443}},
        .namedServerPorts = {443},
        .resolvers = {{"10.9.0.53", 53}}}},
      {"no named server: the resolvers stay shut",
       document(json::array({tun()}), with({proxy("a", "10.0.0.3", 443)}), directResolver).dump(),
       {.tunInterface = "quillnet-tun", .servers = {{"10.0.0.3", 443}}}},
      {"wireguard peers; an outbound through another reaches only that one",
       document(json::array({tun()}),
                with({{{"type", "wireguard"},
                       {"tag", "warp"},
                       {"peers", json::array({{{"server", "162.159.192.1"}, {"server_port", 2408}},
                                              {{"server", "162.159.192.2"}, {"server_port", 0}}})}},
                      {{"type", "wireguard"},
                       {"tag", "primary"},
                       {"detour", "warp"},
                       {"server", "162.159.193.9"},
                       {"server_port", 2408}}}))
           .dump(),
       {.tunInterface = "quillnet-tun", .servers = {{"162.159.192.1", 2408}}}},
      {"a device name outside the safe alphabet is left out",
       document(json::array({{{"type", "tun"}, {"interface_name", "x\" accept; #"}}}), fixed)
           .dump(),
       {}},
      {"fields of the wrong kind are skipped",
       document(
           json::array({tun()}),
           with({{{"type", "socks"}, {"tag", "a"}, {"server", 10}, {"server_port", 1080}},
                 {{"type", "socks"}, {"tag", "b"}, {"server", "10.0.0.4"}, {"server_port", "1"}},
                 {{"type", "socks"}, {"tag", "c"}, {"server", "10.0.0.4"}, {"server_port", 1e6}},
                 proxy("d", "", 1080)}))
           .dump(),
       {.tunInterface = "quillnet-tun"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockdownPlan plan = lockdownPlan(c.document);
    // Compared field by field, so a failure tells which part differs. The vectors must match in
    // order too: endpoints are expected in the order of their outbounds.
    EXPECT_EQ(plan.tunInterface, c.plan.tunInterface);
    EXPECT_EQ(plan.servers, c.plan.servers);
    EXPECT_EQ(plan.namedServerPorts, c.plan.namedServerPorts);
    EXPECT_EQ(plan.resolvers, c.plan.resolvers);
  }
}

TEST(LockdownRuleset, DropsEverythingButLoopbackTheDeviceAndMarkedServerSockets) {
  LockdownPlan plan{.tunInterface = "quillnet-tun",
                    .servers = {{"10.0.0.2", 8388}, {"fd00::2", 443}},
                    .namedServerPorts = {443},
                    .resolvers = {{"10.9.0.53", 53}}};
  // The mark stands only in the server and resolver rules; loopback and the device need none. The
  // rule for the named server's port has no daddr, so it covers any address of either family. The
  // forward chain gets the device rule alone.
  const std::string rules =
      "add rule inet quillnet-lockdown output oifname \"lo\" accept\n"
      "add rule inet quillnet-lockdown output oifname \"quillnet-tun\" accept\n"
      "add rule inet quillnet-lockdown forward oifname \"quillnet-tun\" accept\n"
      "add rule inet quillnet-lockdown output meta mark 0x716e ip daddr 10.0.0.2 "
      "meta l4proto { tcp, udp } th dport 8388 accept\n"
      "add rule inet quillnet-lockdown output meta mark 0x716e ip6 daddr fd00::2 "
      "meta l4proto { tcp, udp } th dport 443 accept\n"
      "add rule inet quillnet-lockdown output meta mark 0x716e "
      "meta l4proto { tcp, udp } th dport 443 accept\n"
      "add rule inet quillnet-lockdown output meta mark 0x716e ip daddr 10.9.0.53 "
      "meta l4proto { tcp, udp } th dport 53 accept\n";
  // Table and chains come before the rules that refer to them, and both chains drop by policy, so
  // what no rule accepts is stopped.
  EXPECT_EQ(lockdownRuleset(plan, true),
            "add table inet quillnet-lockdown { flags owner; }\n"
            "add chain inet quillnet-lockdown output { type filter hook output priority 0; "
            "policy drop; }\n"
            "add chain inet quillnet-lockdown forward { type filter hook forward priority 0; "
            "policy drop; }\n" +
                rules);
  // Flushing removes the rules but keeps the chains and their drop policy; without it the openings
  // of the earlier plan would stay beside the new ones.
  EXPECT_EQ(lockdownRuleset(plan, false),
            "flush chain inet quillnet-lockdown output\n"
            "flush chain inet quillnet-lockdown forward\n" +
                rules);
  // A plan not made by lockdownPlan still puts only parsed addresses and safe names in the text.
  LockdownPlan odd{.tunInterface = "tun\"; flush ruleset", .servers = {{"10.0.0.2; accept", 1}}};
  EXPECT_EQ(lockdownRuleset(odd, false),
            "flush chain inet quillnet-lockdown output\n"
            "flush chain inet quillnet-lockdown forward\n"
            "add rule inet quillnet-lockdown output oifname \"lo\" accept\n");
}

}  // namespace
}  // namespace quillnet::tunnel
