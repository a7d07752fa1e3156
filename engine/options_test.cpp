/*
 * Checks how configuration documents are read and what becomes of them when a service is built.
 * Some tests call readOptions directly and inspect the typed fields; others go through service
 * creation, which also checks how entries refer to each other. Error texts show the stage that
 * refused: "decode config:" for reading the document, "create service:" for building from it.
 * Tests that build a service set up the engine in a temporary directory first, except the one
 * whose text already fails to parse.
 */
#include "engine/options.h"

#include <gtest/gtest.h>

#include "engine/instance.h"
#include "engine/service.h"
#include "engine/test_support.h"
#include "enginebridge/service.h"

namespace quillnet::engine {
namespace {

using testing::RecordingSink;
using testing::TempDir;

// A capture document as the connection modes write it, with a provider outbound that this build
// cannot dial yet and the single-value forms of lists.
constexpr const char* kCaptureDocument = R"({
  "log": {"level": "trace"},
  "dns": {
    "servers": [
      {"tag": "dns-cfg-doh-1.1.1.1", "address": "https://1.1.1.1/dns-query", "detour": "selector"},
      {"tag": "dns-block", "address": "rcode://success"},
      {"tag": "dns-direct", "address": "8.8.8.8", "detour": "direct"}
    ],
    "rules": {"domain": "vpn.example.test", "server": "dns-direct"}
  },
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "quillnet-tun",
    "inet4_address": "172.19.0.1/28", "mtu": 9000, "auto_route": true, "strict_route": true,
    "endpoint_independent_nat": true, "stack": "mixed", "sniff": true,
    "sniff_override_destination": false, "domain_strategy": ""
  }],
  "outbounds": [
    {"type": "block", "tag": "block"},
    {"type": "direct", "tag": "direct"},
    {"type": "dns", "tag": "dns-out"},
    {"type": "vmess", "tag": "s1", "server": "vpn.example.test", "server_port": 443,
     "uuid": "00000000-0000-0000-0000-000000000000",
     "tls": {"enabled": true, "reality": {"enabled": true, "public_key": "x"}}},
    {"type": "wireguard", "tag": "s2", "tls_fragment": {}, "local_address": "172.16.0.2/32",
     "private_key": "8XtCgUjMfUfQZz5navEWd9SYmiNlIrjflQCEWRpivL7=",
     "server": "", "server_port": 0, "peer_public_key": "",
     "peers": [{"server": "198.51.100.1", "server_port": 2408,
                "public_key": "71q8FdnEtOd+JHQYNvSPAleDwnMaVcwPLPGMp6XwIsA=",
                "allowed_ips": ["0.0.0.0/0", "::/0"]}]},
    {"type": "urltest", "tag": "auto", "outbounds": ["s1", "s2"], "url": "https://127.0.0.1/"},
    {"type": "urltest", "tag": "smart", "outbounds": ["s1", "s2"], "url": "https://127.0.0.1/"},
    {"type": "selector", "tag": "selector", "outbounds": ["s1", "s2", "block"],
     "default": "block", "interrupt_exist_connections": true}
  ],
  "route": {"rules": {"protocol": "dns", "outbound": "dns-out"}, "final": "selector",
            "auto_detect_interface": true}
})";

// Covers the shorthand forms: "rules" given as one object and list fields given as one string must
// read like one-element lists.
TEST(OptionReader, ReadsCaptureDocumentWithSingleValueLists) {
  auto options = readOptions(kCaptureDocument);
  // A fatal check, because the options may be accessed only when reading succeeded. The size
  // checks below are fatal for the same reason: they guard the indexing that follows them.
  ASSERT_TRUE(options.ok()) << options.error().message();
  EXPECT_EQ(options->log.level, LogLevel::Trace);
  ASSERT_EQ(options->dns.rules.size(), 1u);
  EXPECT_EQ(options->dns.rules[0].domain, std::vector<std::string>{"vpn.example.test"});
  ASSERT_EQ(options->inbounds.size(), 1u);
  EXPECT_EQ(options->inbounds[0].inet4Address, std::vector<std::string>{"172.19.0.1/28"});
  EXPECT_EQ(options->inbounds[0].mtu, 9000u);
  // The positions used below follow the document's order: 3 is the vmess entry "s1" and 7 is the
  // selector.
  ASSERT_EQ(options->outbounds.size(), 8u);
  // Protocol fields stay available as written.
  EXPECT_EQ(options->outbounds[3].raw.at("uuid"), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(options->outbounds[7].defaultTag, "block");
  EXPECT_TRUE(options->outbounds[7].interruptExistConnections);
  ASSERT_EQ(options->route.rules.size(), 1u);
  EXPECT_EQ(options->route.rules[0].protocol, std::vector<std::string>{"dns"});
  EXPECT_TRUE(options->route.autoDetectInterface);
}

// An outbound that cannot be dialed must not stop the whole document from loading. Creation
// succeeds and the refusal appears only when a connection is attempted through that outbound.
TEST(OptionReader, BuildsInstanceWhoseUncarriedProtocolsRefuseToDial) {
  TempDir dir;
  testing::setupEngineForTest(dir.path());
  // Declared before the service that receives its address, so it is destroyed after it.
  RecordingSink sink;
  auto service = enginebridge::NewServiceNoPI(kCaptureDocument, &sink);
  ASSERT_TRUE(service.ok()) << service.error().message();
  Outbound* vmess = (*service)->instance().outbound("s1");
  ASSERT_NE(vmess, nullptr);
  asio::io_context io;
  std::string error;
  // The coroutine only starts once io.run() is called, and it refers to locals of this test. That
  // works because run() returns when no work is left, before those locals go out of scope.
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        const Destination to{"127.0.0.1", 1};
        auto stream = co_await vmess->dialTcp(to);
        // Success is recorded as text too, so an unexpected connection fails the comparison below
        // with a readable value.
        error = stream.ok() ? "connected" : stream.error().message();
      },
      asio::detached);
  io.run();
  // The "s1" entry enables reality in its tls object, and the exact text shows that this is the
  // reason for the refusal, not a failed connection.
  EXPECT_EQ(error, "unsupported tls feature: reality");
}

// One row of the table below. The document and the error are owned strings, since many documents
// are joined at run time; the name becomes the suffix of the test's name.
struct Refused {
  const char* name;
  std::string document;
  std::string error;
};

// Wraps outbound objects into a full document. The second argument is placed after the closing
// bracket of the list, so it must bring its own leading comma: doc("A", ", B") gives {"outbounds":
// [A], B}.
std::string doc(std::string outbounds, std::string rest = "") {
  return R"({"outbounds": [)" + outbounds + "]" + rest + "}";
}

// Two valid outbounds with no trailing comma, so rows that append more start with ", {". The
// entries sit at 0 and 1, which puts the first appended one at index 2.
const std::string kBase =
    R"({"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"})";

class RefusedDocuments : public ::testing::TestWithParam<Refused> {};

// Each row must fail with precisely the listed text, prefix included, so rewording an error
// message means changing its row as well.
TEST_P(RefusedDocuments, FailWithExactText) {
  TempDir dir;
  testing::setupEngineForTest(dir.path());
  RecordingSink sink;
  auto service = enginebridge::NewServiceNoPI(GetParam().document, &sink);
  // Fatal, because the error can be read only from a failed result.
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.error().message(), GetParam().error);
}

// The rows up to UnknownLogLevel fail while reading; the later ones are well formed and fail on
// references between entries. In MissingDefault the tag "block" does exist as an outbound, yet it
// is refused because the selector's own list holds only "direct". In GroupCycle "a" contains "b"
// and "b" contains "a", and the error names "a", the first in the document. Row names become part
// of test names, so they need to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Engine, RefusedDocuments,
    ::testing::Values(
        Refused{"TopLevelArray", "[]", "decode config: expected object, got array"},
        Refused{"UnknownOutbound", doc(R"({"type": "teleport", "tag": "x"})"),
                "decode config: outbounds[0]: unknown outbound type: teleport"},
        Refused{"UnknownInbound", R"({"inbounds": [{"type": "carrier-pigeon"}]})",
                "decode config: inbounds[0]: unknown inbound type: carrier-pigeon"},
        Refused{"WrongFieldType", doc(R"({"type": "direct", "tag": 5})"),
                "decode config: outbounds[0].tag: expected string, got number"},
        Refused{"UnknownLogLevel", R"({"log": {"level": "loud"}})",
                "decode config: log.level: unknown log level: loud"},
        Refused{"DuplicateTag", doc(kBase + R"(, {"type": "direct", "tag": "direct"})"),
                "create service: duplicate outbound tag: direct"},
        Refused{"EmptyGroup",
                doc(kBase + R"(, {"type": "urltest", "tag": "auto", "outbounds": []})"),
                "create service: outbound auto: group has no members"},
        Refused{"EmptySelector", doc(kBase + R"(, {"type": "selector", "tag": "selector"})"),
                "create service: outbound selector: group has no members"},
        Refused{
            "MissingMember",
            doc(kBase + R"(, {"type": "urltest", "tag": "auto", "outbounds": ["direct", "s9"]})"),
            "create service: outbound auto: member not found: s9"},
        Refused{"MissingDefault",
                doc(kBase + R"(, {"type": "selector", "tag": "selector", "outbounds": ["direct"],
                               "default": "block"})"),
                "create service: outbound selector: default outbound not found in group: block"},
        Refused{"MissingDetour",
                doc(kBase + R"(, {"type": "wireguard", "tag": "warp", "detour": "primary"})"),
                "create service: outbound warp: detour not found: primary"},
        Refused{"GroupCycle",
                doc(kBase + R"(, {"type": "selector", "tag": "a", "outbounds": ["direct", "b"]},
                               {"type": "selector", "tag": "b", "outbounds": ["a", "block"]})"),
                "create service: outbound a: circular reference"},
        Refused{"MissingFinal", doc(kBase, R"(, "route": {"final": "s7"})"),
                "create service: route: final outbound not found: s7"},
        Refused{"MissingRuleOutbound",
                doc(kBase, R"(, "route": {"rules": [{"protocol": "dns", "outbound": "dns-out"}]})"),
                "create service: route.rules[0]: outbound not found: dns-out"},
        Refused{
            "MissingDnsDetour",
            doc(kBase, R"(, "dns": {"servers": [{"tag": "d", "address": "https://1.1.1.1/dns-query",
                                                    "detour": "selector"}]})"),
            "create service: dns server d: detour not found: selector"},
        Refused{"MissingDnsRuleServer",
                doc(kBase, R"(, "dns": {"servers": [{"tag": "d", "address": "8.8.8.8"}],
                                        "rules": [{"domain": ["a.test"], "server": "dns-direct"}]})"),
                "create service: dns.rules[0]: server not found: dns-direct"},
        Refused{"DuplicateDnsTag",
                doc(kBase, R"(, "dns": {"servers": [{"tag": "d", "address": "8.8.8.8"},
                                                    {"tag": "d", "address": "1.1.1.1"}]})"),
                "create service: duplicate dns server tag: d"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text breaks off inside the list at depth 2, so it passes the nesting check and fails in the
// parser. Only the prefix is compared, as the rest is worded by the JSON library.
TEST(OptionReader, NotJsonNamesTheParseError) {
  auto options = EngineService::create("{\"outbounds\": [", nullptr);
  ASSERT_FALSE(options.ok());
  EXPECT_TRUE(options.error().message().starts_with("decode config: invalid json: "))
      << options.error().message();
}

// The brackets are never closed, so the parser would refuse this text too, but as invalid JSON.
// The exact message therefore proves that the depth check ran first.
TEST(OptionReader, DeepNestingIsRefusedBeforeParsing) {
  std::string deep(100000, '[');
  auto options = readOptions(deep);
  ASSERT_FALSE(options.ok());
  EXPECT_EQ(options.error().message(), "document nested too deeply");
}

TEST(OptionReader, RouteWithoutFinalUsesFirstOutbound) {
  TempDir dir;
  testing::setupEngineForTest(dir.path());
  // Covers both ways to leave the final outbound unset: no "route" section at all, and an empty
  // "final".
  for (const char* route : {"", R"(, "route": {"final": ""})"}) {
    auto service = EngineService::create(doc(kBase, route), nullptr);
    ASSERT_TRUE(service.ok()) << service.error().message();
    std::vector<std::string> chain;
    // Neither document has route rules, so the choice falls to the default. "direct" is expected
    // because kBase lists it ahead of "block".
    Outbound* chosen = (*service)->instance().route("in", {"a.test", 80}, "tcp", chain);
    EXPECT_EQ(chosen->tag(), "direct");
  }
}

}  // namespace
}  // namespace quillnet::engine
