/*
 * Checks the documents built from a catalogue, from the shared base up to the per-mode output of
 * ConfigBuilder. The base tests feed hand-made rows to getBaseConfig and serverOutbounds, while
 * the mode tests first load a server list into a TestStore and read the builder's text back as
 * JSON. Where servers are deliberately broken, the finished document is also handed to the engine,
 * to show that one bad row does not stop it from being created. Most tests are tables of cases, so
 * a new situation is usually one more row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "engine/service.h"
#include "tunnel/config_template.h"
#include "tunnel/modes.h"
#include "tunnel/redact.h"
#include "tunnel/test_store.h"

namespace quillnet::tunnel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both values are loopback addresses, and the expectations below repeat them literally, so a
// change here must be made there too.
const TemplateSettings kSettings{.probeUrl = "https://127.0.0.1:9/", .plainResolver = "127.0.0.53"};

// Writes two outbounds so that tests can tell that only the first is taken. Its default tag,
// "proxy", differs from the server ids used here, which shows that the tag is rewritten.
std::string serverDocument(const std::string& server, const std::string& tag = "proxy") {
  json outbound = {{"type", "shadowsocks"},   {"tag", tag},
                   {"server", server},        {"server_port", 8388},
                   {"method", "aes-128-gcm"}, {"password", "pw"}};
  return json{{"outbounds", json::array({outbound, {{"type", "direct"}, {"tag", "direct"}}})}}
      .dump();
}

catalogue::Server server(std::string id, std::string address,
                         std::vector<std::string> operators = {}) {
  catalogue::Server s{.ID = id, .Config = serverDocument(address)};
  // The operator's id doubles as its name.
  for (auto& op : operators) s.Operators.push_back({.ID = op, .Name = op});
  return s;
}

// Reduces a list to its tags so that order and completeness can be compared at once. An item
// without a tag makes at() throw, which fails the test.
json tags(const json& list) {
  json out = json::array();
  for (const auto& item : list) out.push_back(item.at("tag"));
  return out;
}

TEST(BaseConfigTest, CaptureAndDnsVariants) {
  // One host name appears twice, and two addresses are IPv4 and IPv6 literals, so five servers
  // should yield just two names in the DNS rule.
  const std::vector<catalogue::Server> servers = {
      server("s1", "a.example"), server("s2", "203.0.113.7"), server("s3", "2001:db8::1"),
      server("s4", "a.example"), server("s5", "b.example")};
  struct Case {
    const char* name;
    bool capture;
    std::vector<std::string> dns;
    json dnsTags;
  };
  const Case cases[] = {
      {"latency only", false, {"1.1.1.1"}, {"dns-direct"}},
      {"no resolvers", true, {}, {"dns-block", "dns-direct"}},
      {"two resolvers",
       true,
       {"1.1.1.1", "8.8.8.8"},
       {"dns-cfg-doh-1.1.1.1", "dns-cfg-doh-8.8.8.8", "dns-block", "dns-direct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = getBaseConfig(servers, c.capture, c.dns, kSettings);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    // Reading the text back into plain json drops the member order kept by Document, so objects
    // compare by content while arrays still compare by order.
    json d = json::parse(doc->dump());
    EXPECT_EQ(tags(d["outbounds"]),
              json({"block", "direct", "dns-out", "s1", "s2", "s3", "s4", "s5", "auto"}));
    // Index 8 follows the three constant outbounds and the five servers.
    EXPECT_EQ(d["outbounds"][8], json({{"type", "urltest"},
                                       {"tag", "auto"},
                                       {"outbounds", {"s1", "s2", "s3", "s4", "s5"}},
                                       {"url", "https://127.0.0.1:9/"}}));
    EXPECT_EQ(tags(d["dns"]["servers"]), c.dnsTags);
    // The direct resolver comes last in every variant, after any DoH entries and "dns-block".
    EXPECT_EQ(d["dns"]["servers"].back(),
              json({{"tag", "dns-direct"}, {"address", "127.0.0.53"}, {"detour", "direct"}}));
    // Host names once each, in first-seen order; IP literals never.
    EXPECT_EQ(d["dns"]["rules"],
              json::array({{{"domain", {"a.example", "b.example"}}, {"server", "dns-direct"}}}));
    EXPECT_EQ(d["route"]["final"], "block");
    EXPECT_EQ(d["route"]["auto_detect_interface"], true);
    EXPECT_EQ(d["log"], json({{"level", "trace"}}));
    // The inbound and the DNS route rule must come and go together with capture.
    EXPECT_EQ(d.contains("inbounds"), c.capture);
    EXPECT_EQ(d["route"].contains("rules"), c.capture);
    if (c.capture) {
      EXPECT_EQ(d["route"]["rules"], json::array({{{"protocol", "dns"}, {"outbound", "dns-out"}}}));
      const json& tun = d["inbounds"].at(0);
      EXPECT_EQ(tun["tag"], "tun-in");
      EXPECT_EQ(tun["interface_name"], "quillnet-tun");
      EXPECT_EQ(tun["inet4_address"], "172.19.0.1/28");
      EXPECT_EQ(tun["mtu"], 9000);
      EXPECT_EQ(tun["stack"], "mixed");
      EXPECT_EQ(tun["sniff_override_destination"], false);
      // The count catches a member added to or dropped from the inbound text that the checks above
      // do not name.
      EXPECT_EQ(tun.size(), 12u);
    }
    if (c.dns.size() == 2) {
      // The whole object is compared, so this also shows that the base document sets no detour on
      // DoH servers; that is left to setDohDetour.
      EXPECT_EQ(d["dns"]["servers"][1],
                json({{"tag", "dns-cfg-doh-8.8.8.8"}, {"address", "https://8.8.8.8/dns-query"}}));
    }
  }
}

TEST(BaseConfigTest, ServerOutboundIsTheFirstUnderTheServerId) {
  auto doc = getBaseConfig({server("id-1", "203.0.113.7")}, false, {}, kSettings);
  ASSERT_TRUE(doc.ok());
  // Index 3 is the first place after "block", "direct" and "dns-out".
  json first = json::parse(doc->dump())["outbounds"][3];
  EXPECT_EQ(first["tag"], "id-1");
  EXPECT_EQ(first["type"], "shadowsocks");
  EXPECT_EQ(first["password"], "pw");
  // The only address is a literal, so the "rules" key is left out altogether, not written as an
  // empty list.
  EXPECT_FALSE(json::parse(doc->dump())["dns"].contains("rules"));
}

TEST(BaseConfigTest, EmptyCatalogueGivesAnEmptyAutoGroup) {
  // The vector type is spelled out because a bare {} would fit both overloads of getBaseConfig.
  auto doc = getBaseConfig(std::vector<catalogue::Server>{}, true, {}, kSettings);
  ASSERT_TRUE(doc.ok());
  json d = json::parse(doc->dump());
  EXPECT_EQ(tags(d["outbounds"]), json({"block", "direct", "dns-out", "auto"}));
  // The member list must be an empty array; a null would mean it was never started as an array.
  EXPECT_EQ(d["outbounds"][3]["outbounds"], json::array());
}

// Every kind of unusable stored document turns into a member under the server's tag that
// refuses its dials, and the engine builds the documents of the rest of the catalogue.
TEST(BaseConfigTest, UnusableStoredDocumentsBecomeRefusingMembers) {
  // 100,000 brackets in all, far beyond the 32 levels that the expected message allows.
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  // Complete apart from "private_key", so the missing key is the one thing left to complain about.
  json wireguard = {{"type", "wireguard"},
                    {"server", "127.0.0.1"},
                    {"server_port", 51820},
                    {"local_address", {"10.0.0.2/32"}},
                    {"peer_public_key", "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo="}};
  auto document = [](const json& outbound) {
    return json{{"outbounds", json::array({outbound})}}.dump();
  };
  struct Case {
    std::string id, config, reason;
  };
  // Each reason is compared as a beginning only, which lets the "malformed" row leave out the JSON
  // parser's own wording.
  const Case cases[] = {
      {"malformed", "{not json", "unmarshal error for malformed: "},
      {"deep", R"({"outbounds": [{"type": "direct", "x": )" + deep + "}]}",
       "unmarshal error for deep: nesting deeper than 32 levels"},
      {"deep-list", deep, "unmarshal error for deep-list: nesting deeper than 32 levels"},
      {"not-object", "[1]", "unmarshal error for not-object: document is not an object"},
      {"empty", "", "config empty has no document"},
      {"no-outbounds", R"({"log": {}})", "config no-outbounds has no outbounds"},
      {"empty-outbounds", R"({"outbounds": []})", "config empty-outbounds has no outbounds"},
      {"wireguard-no-key", document(wireguard), "config wireguard-no-key: missing private_key"},
      {"unknown-type", document({{"type", "carrier-pigeon"}}),
       "config unknown-type: outbounds[0]: unknown outbound type: carrier-pigeon"},
      {"group", document({{"type", "selector"}, {"outbounds", {"x"}}}),
       "config group: a group cannot stand for a server"},
  };
  std::vector<catalogue::Server> servers = {server("ok", "a.example")};
  for (const Case& c : cases) servers.push_back({.ID = c.id, .Config = c.config});
  // A detour that names nothing, and two servers whose detours circle.
  auto withDetour = [](std::string id, std::string detour) {
    json d = json::parse(serverDocument("b.example"));
    d["outbounds"][0]["detour"] = detour;
    return catalogue::Server{.ID = std::move(id), .Config = d.dump()};
  };
  servers.push_back(withDetour("detour-missing", "nowhere"));
  // Each circle member must be reported by itself, which fails if the first one found is replaced
  // before the second is examined.
  servers.push_back(withDetour("circle-a", "circle-b"));
  servers.push_back(withDetour("circle-b", "circle-a"));
  servers.push_back(withDetour("via-ok", "ok"));
  // This row has its own host name, so if it were not left out, c.example would show up in the DNS
  // rule.
  servers.push_back({.ID = "", .Config = serverDocument("c.example")});

  std::vector<ServerOutbound> outbounds = serverOutbounds(servers);
  std::map<std::string, std::string> reasons;
  for (const auto& o : outbounds) reasons[o.id] = o.unusable;
  for (const Case& c : cases) {
    EXPECT_EQ(reasons.at(c.id).rfind(c.reason, 0), 0u) << c.id << ": " << reasons.at(c.id);
  }
  EXPECT_EQ(reasons.at("detour-missing"), "config detour-missing: detour not found: nowhere");
  EXPECT_EQ(reasons.at("circle-a"), "config circle-a: circular detour");
  EXPECT_EQ(reasons.at("circle-b"), "config circle-b: circular detour");
  EXPECT_EQ(reasons.at("ok"), "");
  EXPECT_EQ(reasons.at("via-ok"), "");
  EXPECT_FALSE(reasons.contains("")) << "a row without an id carries no tag";

  auto doc = getBaseConfig(outbounds, false, {}, kSettings);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  json d = json::parse(doc->dump());
  for (const json& outbound : d["outbounds"]) {
    const std::string tag = outbound["tag"];
    // The document's own outbounds, such as "direct" and "auto", have no entry in the map and are
    // passed over.
    if (reasons.contains(tag) && !reasons.at(tag).empty()) {
      EXPECT_EQ(outbound, json({{"type", "block"}, {"tag", tag}}));
    }
  }
  // Fifteen members: "ok", the ten table rows and the four detour rows. The row without an id is
  // not among them.
  EXPECT_EQ(d["outbounds"].back()["outbounds"].size(), outbounds.size());
  // Only usable servers add their host names.
  EXPECT_EQ(d["dns"]["rules"][0]["domain"], json({"a.example", "b.example"}));
  auto created = engine::EngineService::create(doc->dump(), nullptr);
  EXPECT_TRUE(created.ok()) << created.error().message();
}

// Builders over a real catalogue store.
class ModesTest : public ::testing::Test {
 protected:
  // s3 belongs to both operators, so a filter for either has to include it. AS9 appears only in
  // the special list and belongs to no operator.
  void SetUp() override {
    catalogue::rUpdtServerList list;
    list.Operators = {{"op-a", "A"}, {"op-b", "B"}};
    list.ASNs = {{"op-a", "AS1,AS2"}, {"op-b", "AS3"}};
    list.Special.ASNBased = {{.ASNs = "AS9", .CMD = "", .IPList = {"198.51.100.1:500"}}};
    list.Servers = {
        {.ID = "s1", .Config = serverDocument("a.example"), .Operators = {"op-a"}},
        {.ID = "s2", .Config = serverDocument("203.0.113.7"), .Operators = {"op-b"}},
        {.ID = "s3", .Config = serverDocument("b.example"), .Operators = {"op-b", "op-a"}},
    };
    // A fatal failure inside fill() only leaves that function; this wrapper makes it end the
    // set-up as well.
    ASSERT_NO_FATAL_FAILURE(store_.fill(list));
  }

  // The lookup answers with the given result and counts its calls in the fixture. It holds the
  // fixture's address, so a builder must not outlive the test.
  ConfigBuilder builder(Result<std::string> asn) {
    return ConfigBuilder(
        *store_,
        [asn, this] {
          ++lookups_;
          return asn;
        },
        kSettings);
  }

  testing::TestStore store_;
  int lookups_ = 0;
};

TEST_F(ModesTest, DocumentsPerMode) {
  struct Case {
    const char* name;
    int mode;
    bool ispBased;
    std::string serverId;
    bool connect;
    Result<std::string> asn;
    json final;  // null: absent
    json detour;
    json smartMembers;  // null: no smart groups
    int lookups;
  };
  // A null stands for "absent" in the expectations, because a missing key is turned into null
  // before comparing.
  const json none;
  // The first row pairs mode 7 with the operator filter and still expects success and no lookup,
  // as neither matters unless connecting. In the filtered rows AS1 leads to op-a and so to s1 and
  // s3, while AS9 and an empty answer lead to no operator and fall back to every server.
  const Case cases[] = {
      {"latency only ignores the mode", 7, true, "s1", false, std::string("AS1"), "block", none,
       none, 0},
      {"manual", 0, false, "s2", true, std::string("AS1"), "s2", "s2", none, 0},
      {"manual without a server", 0, false, "", true, std::string("AS1"), none, none, none, 0},
      {"smart, every server",
       1,
       false,
       "",
       true,
       std::string("AS1"),
       "selector",
       "selector",
       {"s1", "s2", "s3"},
       0},
      {"smart, the operator's servers",
       1,
       true,
       "",
       true,
       std::string("AS1"),
       "selector",
       "selector",
       {"s1", "s3"},
       1},
      {"smart, network without operator",
       1,
       true,
       "",
       true,
       std::string("AS9"),
       "selector",
       "selector",
       {"s1", "s2", "s3"},
       1},
      {"smart, unknown network",
       1,
       true,
       "",
       true,
       std::string(""),
       "selector",
       "selector",
       {"s1", "s2", "s3"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter belongs to the fixture, so it would otherwise add up across cases.
    lookups_ = 0;
    auto text =
        builder(c.asn).getConfig(c.mode, c.ispBased, false, c.serverId, c.connect, {"1.1.1.1"});
    ASSERT_TRUE(text.ok()) << text.error().message();
    json d = json::parse(*text);
    EXPECT_EQ(lookups_, c.lookups);
    // Asking contains() first keeps operator[] from adding a null "final" to the document.
    EXPECT_EQ(d["route"].contains("final") ? d["route"]["final"] : none, c.final);
    const json& firstDns = d["dns"]["servers"][0];
    if (c.connect) {
      EXPECT_EQ(firstDns["tag"], "dns-cfg-doh-1.1.1.1");
      // The DoH resolver should take the same path as the traffic: the chosen server in manual
      // mode, the selector in smart mode.
      EXPECT_EQ(firstDns.contains("detour") ? firstDns["detour"] : none, c.detour);
    } else {
      EXPECT_EQ(firstDns["tag"], "dns-direct");
    }
    const json& outbounds = d["outbounds"];
    if (c.smartMembers.is_null()) {
      // Without smart groups nothing may follow the base document's last outbound.
      EXPECT_EQ(outbounds.back()["tag"], "auto");
    } else {
      // Smart mode appends two groups after "auto": the latency group, then the selector.
      const json& smart = outbounds[outbounds.size() - 2];
      EXPECT_EQ(smart, json({{"type", "urltest"},
                             {"tag", "smart"},
                             {"outbounds", c.smartMembers},
                             {"url", "https://127.0.0.1:9/"}}));
      // The selector offers the same servers plus "block", which is also its default, so nothing
      // passes until a member is picked.
      json selectorMembers = c.smartMembers;
      selectorMembers.push_back("block");
      EXPECT_EQ(outbounds.back(), json({{"type", "selector"},
                                        {"tag", "selector"},
                                        {"outbounds", selectorMembers},
                                        {"default", "block"},
                                        {"interrupt_exist_connections", true}}));
    }
  }
}

TEST_F(ModesTest, Errors) {
  // Mode 3 is refused here because connect is true; the table above shows an odd mode being
  // accepted when it is false.
  EXPECT_EQ(builder(std::string("AS1")).getConfig(3, false, false, "", true, {}).error().message(),
            "unknown vpn mode");
  auto failedLookup = builder(Error("lookup failed")).getConfig(1, true, false, "", true, {});
  ASSERT_FALSE(failedLookup.ok());
  EXPECT_EQ(failedLookup.error().message(), "lookup failed");
  // Without the operator filter the lookup is never made, so its failure cannot matter.
  EXPECT_TRUE(builder(Error("lookup failed")).getConfig(1, false, false, "", true, {}).ok());
}

TEST(StartArgumentsTest, OversizedArgumentsAreRefused) {
  // Fills both resolver limits at once, the number of entries and the length of each, to show that
  // the limits themselves are allowed.
  const std::vector<std::string> fine(kMaxDnsServers, std::string(kMaxDnsServerBytes, 'd'));
  struct Case {
    const char* name;
    std::string serverId;
    std::vector<std::string> dns;
    const char* error;  // nullptr: accepted
  };
  // One entry over the count, and the extra one is short, so only the number can be at fault.
  std::vector<std::string> tooMany = fine;
  tooMany.push_back("1.1.1.1");
  const Case cases[] = {
      {"at the bounds", std::string(kMaxServerIdBytes, 's'), fine, nullptr},
      {"long server id", std::string(1 << 20, 's'), {}, "server id longer than 256 bytes"},
      {"too many resolvers", "s1", tooMany, "more than 32 dns servers"},
      {"long resolver",
       "s1",
       {"1.1.1.1", std::string(256, 'd')},
       "dns server longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    Status checked = checkStartArguments(c.serverId, c.dns);
    // A null error marks a case that must be accepted.
    if (c.error) {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(checked.ok()) << c.name;
    }
  }
}

// A server the engine cannot carry: Manual refuses it by name, Smart and the latency-only
// document keep it as a member whose latency reads 0.
TEST(ModesUnusableTest, ManualRefusesWhatCannotCarryTheOthersKeepIt) {
  // The engine can create this outbound but refuses its dials, so serverOutbounds leaves it usable
  // and only carryError objects.
  json upgrade = {{"type", "trojan"},
                  {"server", "127.0.0.1"},
                  {"server_port", 443},
                  {"password", "pw"},
                  {"transport", {{"type", "httpupgrade"}}}};
  // This one already fails at creation, so it becomes a block outbound.
  json noKey = {{"type", "wireguard"},
                {"server", "127.0.0.1"},
                {"server_port", 51820},
                {"local_address", {"10.0.0.2/32"}},
                {"peer_public_key", "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo="}};
  json viaBad = json::parse(serverDocument("b.example"))["outbounds"][0];
  // The detour names a stored server, so it counts as found. The outbound itself stays usable and
  // the trouble appears only when the chain is followed.
  viaBad["detour"] = "s-bad";
  auto document = [](const json& outbound) {
    return json{{"outbounds", json::array({outbound})}}.dump();
  };
  catalogue::rUpdtServerList list;
  list.Servers = {
      {.ID = "s-ok", .Config = serverDocument("a.example")},
      {.ID = "s-upgrade", .Config = document(upgrade)},
      {.ID = "s-bad", .Config = document(noKey)},
      {.ID = "s-via-bad", .Config = document(viaBad)},
  };
  testing::TestStore store;
  ASSERT_NO_FATAL_FAILURE(store.fill(list));
  ConfigBuilder builder(
      *store, [] { return Result<std::string>(std::string()); }, kSettings);

  struct Case {
    std::string serverId, error;
  };
  // Aliases follow the position in the list, so the second server is "server-2". The last server
  // reports "server-3" and not "server-4", because the reason belongs to the hop that fails,
  // s-bad.
  const Case manual[] = {
      // The page sees server ids as the printed document aliases them.
      {"s-upgrade", "config server-2: unsupported transport: httpupgrade"},
      {"s-bad", "config server-3: missing private_key"},
      {"s-via-bad", "config server-3: missing private_key"},
      {"s-ok", ""},
  };
  for (const Case& c : manual) {
    auto text = builder.getConfig(kManual, false, false, c.serverId, true, {});
    if (c.error.empty()) {
      ASSERT_TRUE(text.ok()) << text.error().message();
      // Success is checked down to the engine, not just by the builder returning text.
      auto created = engine::EngineService::create(*text, nullptr);
      EXPECT_TRUE(created.ok()) << created.error().message();
    } else {
      ASSERT_FALSE(text.ok()) << c.serverId;
      EXPECT_EQ(text.error().message(), c.error);
    }
  }
  // Both the latency-only and the connecting document must keep every member.
  for (bool connect : {false, true}) {
    auto text = builder.getConfig(kSmart, false, false, "", connect, {});
    ASSERT_TRUE(text.ok()) << text.error().message();
    json d = json::parse(*text);
    // Starts as null and becomes an object at the first assignment.
    json byTag;
    for (const json& o : d["outbounds"]) byTag[o["tag"].get<std::string>()] = o;
    // Still its own type, since a refusal to dial does not replace the outbound the way a refusal
    // to create does.
    EXPECT_EQ(byTag["s-upgrade"]["type"], "trojan");
    EXPECT_EQ(byTag["s-bad"], json({{"type", "block"}, {"tag", "s-bad"}}));
    EXPECT_EQ(byTag["auto"]["outbounds"], json({"s-ok", "s-upgrade", "s-bad", "s-via-bad"}));
    auto created = engine::EngineService::create(*text, nullptr);
    EXPECT_TRUE(created.ok()) << created.error().message();
    RedactedDocument redacted = redactDocument(*text);
    const std::string* alias = redacted.aliases.find("s-bad");
    ASSERT_NE(alias, nullptr);
    // The alias has to match the one in the manual errors above, or a message would point to a
    // different server than the printed document.
    EXPECT_EQ(*alias, "server-3");
  }
}

}  // namespace
}  // namespace quillnet::tunnel
