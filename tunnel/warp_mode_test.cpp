/*
 * Checks the WARP mode's choice of endpoint, its gool value, the finished document and its error
 * paths. The fixture fills a real store with two networks and replaces setup, outbounds, resolver
 * and clock with lambdas that read the fixture's members. A test steers a run by changing those
 * members or the lookup result, then inspects the returned document and the recorded endpoints and
 * host names.
 */
#include "tunnel/warp_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tunnel/test_store.h"

namespace quillnet::tunnel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const TemplateSettings kSettings{.probeUrl = "https://127.0.0.1:9/", .plainResolver = "127.0.0.53"};

// A WARP mode over a real catalogue store and fake provisioning, outbounds and resolver.
class WarpModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue::rUpdtServerList list;
    list.Operators = {{"op-a", "A"}};
    list.ASNs = {{"op-a", "AS1"}};
    // AS9 has two stored endpoints and no gool, while AS1 has gool but an empty list. Between them
    // they cover both endpoint sources and both outbound layouts.
    list.Special.ASNBased = {
        {.ASNs = "AS9", .CMD = "", .IPList = {"198.51.100.1:500", "198.51.100.2:1701"}},
        {.ASNs = "AS1", .CMD = "-gool", .IPList = {}}};
    json outbound = {{"type", "direct"}, {"tag", "proxy"}};
    list.Servers = {{.ID = "s1",
                     .Config = json{{"outbounds", json::array({outbound})}}.dump(),
                     .Operators = {"op-a"}}};
    // Without the macro, a fatal failure inside fill would only leave fill, and SetUp would carry
    // on with a half-filled store.
    ASSERT_NO_FATAL_FAILURE(store_.fill(list));

    // The lambdas capture this and read the members when called, so a test can still change a
    // result after SetUp.
    deps_.setup = [this] {
      ++setups_;
      return setupResult_;
    };
    deps_.outbounds = [this](const std::string& tag, const std::string& endpoint, bool chained) {
      endpoints_.push_back(endpoint);
      EXPECT_EQ(tag, "warp");
      // A non-empty text replaces the generated list, which lets a test feed in malformed output.
      if (!outboundText_.empty()) return Result<std::string>(outboundText_);
      json list = json::array();
      // The chained layout puts "warp" first, detouring through "primary"; the plain one has
      // "warp" alone.
      if (chained) list.push_back({{"type", "direct"}, {"tag", "warp"}, {"detour", "primary"}});
      list.push_back({{"type", "direct"}, {"tag", chained ? "primary" : "warp"}});
      return Result<std::string>(list.dump());
    };
    deps_.resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      resolved_.push_back(host);
      return addresses_;
    };
    deps_.endpointHost = "engage.warp.test";
    // Placed under the store's directory so that a run does not create the default relative
    // directories.
    deps_.directories = {(store_.dir() / "warp-secondary").string(),
                         (store_.dir() / "warp-primary").string()};
    deps_.nowSeconds = [this] { return now_; };
  }
  AsnLookup asn(Result<std::string> value) {
    return [value] { return value; };
  }

  testing::TestStore store_;
  WarpModeDeps deps_;
  Status setupResult_;
  std::string outboundText_;
  Result<std::vector<std::string>> addresses_ =
      std::vector<std::string>{"2001:db8::1", "::ffff:198.51.100.9", "198.51.100.8"};
  int64_t now_ = 1700000000;
  int setups_ = 0;
  std::vector<std::string> endpoints_;
  std::vector<std::string> resolved_;
};

// Keeps the list's order, so comparisons also check position. Each outbound must have a "tag",
// because operator[] on a const object requires the key to exist.
std::vector<std::string> tags(const json& list) {
  std::vector<std::string> out;
  for (const json& o : list) out.push_back(o["tag"]);
  return out;
}

TEST_F(WarpModeTest, StoredEndpointsOfTheNetworkAreUsedWithoutResolution) {
  std::set<std::string> seen;
  // Each pass moves the clock by a second and so reseeds the choice; 40 seeds give both stored
  // endpoints ample chance to come up.
  for (int i = 0; i < 40; ++i) {
    now_ = 1700000000 + i;
    auto text =
        getConfigWARP(true, {"1.1.1.1"}, *store_, asn(std::string("AS9")), kSettings, deps_);
    ASSERT_TRUE(text.ok()) << text.error().message();
    json doc = json::parse(*text);
    // The record's Gool (false) overrides the parameter.
    EXPECT_EQ(tags(doc["outbounds"]),
              (std::vector<std::string>{"block", "direct", "dns-out", "s1", "auto", "warp"}));
    EXPECT_EQ(doc["route"]["final"], "warp");
    EXPECT_EQ(doc["dns"]["servers"][0]["tag"], "dns-cfg-doh-1.1.1.1");
    EXPECT_EQ(doc["dns"]["servers"][0]["detour"], "warp");
    EXPECT_EQ(doc["inbounds"][0]["tag"], "tun-in");
    seen.insert(endpoints_.back());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"198.51.100.1:500", "198.51.100.2:1701"}));
  // The resolver fake records each host it is asked for, so an empty list proves it was not
  // called.
  EXPECT_TRUE(resolved_.empty());
  EXPECT_TRUE(fs::is_directory(store_.dir() / "warp-primary"));
  EXPECT_TRUE(fs::is_directory(store_.dir() / "warp-secondary"));
}

TEST_F(WarpModeTest, EmptyStoredListResolvesAndTheRecordStillDecidesGool) {
  // Passes false although the AS1 record has gool, so the "primary" outbound below can only come
  // from the record.
  auto text = getConfigWARP(false, {"1.1.1.1"}, *store_, asn(std::string("AS1")), kSettings, deps_);
  ASSERT_TRUE(text.ok()) << text.error().message();
  json doc = json::parse(*text);
  EXPECT_EQ(tags(doc["outbounds"]), (std::vector<std::string>{"block", "direct", "dns-out", "s1",
                                                              "auto", "warp", "primary"}));
  EXPECT_EQ(doc["route"]["final"], "warp");
  EXPECT_EQ(doc["dns"]["servers"][0]["detour"], "primary");
  EXPECT_EQ(resolved_, std::vector<std::string>{"engage.warp.test"});
  ASSERT_EQ(endpoints_.size(), 1u);
  // Either address is accepted because the standard leaves the algorithm of
  // uniform_int_distribution to the library, so the pick for a given seed may differ between
  // platforms.
  EXPECT_TRUE(endpoints_[0] == "198.51.100.9:2408" || endpoints_[0] == "198.51.100.8:2408")
      << endpoints_[0];

  // The same second gives the same choice.
  ASSERT_TRUE(getConfigWARP(false, {}, *store_, asn(std::string("AS1")), kSettings, deps_).ok());
  // now_ and the addresses are unchanged between the two calls, so seed and candidates match.
  EXPECT_EQ(endpoints_[1], endpoints_[0]);
}

TEST_F(WarpModeTest, FailedLookupUsesTheParameterAndResolution) {
  // With no network known, the parameter true stays in effect and the fake returns the chained
  // pair of outbounds.
  auto base = getWarpBase(true, *store_, asn(Error("lookup failed")), deps_);
  ASSERT_TRUE(base.ok()) << base.error().message();
  EXPECT_TRUE(base->second);
  EXPECT_EQ(base->first.size(), 2u);
  // Here the lookup succeeds but the store has no record for AS404, which falls back in the same
  // way.
  auto unknown = getWarpBase(false, *store_, asn(std::string("AS404")), deps_);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->second);
  EXPECT_EQ(resolved_.size(), 2u);
}

// The cases share one fixture and leave their changes in place, so their order matters. A failing
// setup comes last because it returns before the steps the other cases exercise.
TEST_F(WarpModeTest, Failures) {
  // Resolution succeeds, but no address has an IPv4 form, so the candidate list ends up empty.
  addresses_ = std::vector<std::string>{"2001:db8::1", "2001:db8::2"};
  auto onlyV6 = getConfigWARP(false, {}, *store_, asn(std::string("AS1")), kSettings, deps_);
  ASSERT_FALSE(onlyV6.ok());
  EXPECT_EQ(onlyV6.error().message(), "can't find any ips");

  addresses_ = Error("lookup engage.warp.test: no such host");
  auto unresolved = getConfigWARP(false, {}, *store_, asn(std::string("AS1")), kSettings, deps_);
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().message(), "lookup engage.warp.test: no such host");

  outboundText_ = "{not json";
  // AS9 has stored endpoints, so the resolver error still set from the previous case is not
  // reached.
  auto badJson = getConfigWARP(false, {}, *store_, asn(std::string("AS9")), kSettings, deps_);
  ASSERT_FALSE(badJson.ok());
  // Only a part of the message is matched, as the JSON library adds position details of its own.
  EXPECT_NE(badJson.error().message().find("parse error"), std::string::npos);

  deps_.outbounds = [](const std::string&, const std::string&, bool) {
    return Result<std::string>(Error("endpoint has no port"));
  };
  auto builder = getConfigWARP(false, {}, *store_, asn(std::string("AS9")), kSettings, deps_);
  ASSERT_FALSE(builder.ok());
  EXPECT_EQ(builder.error().message(), "endpoint has no port");

  setupResult_ = Error("error: error getting config, status 500");
  auto setup = getConfigWARP(false, {}, *store_, asn(std::string("AS9")), kSettings, deps_);
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error().message(), "error: error getting config, status 500");
}

}  // namespace
}  // namespace quillnet::tunnel
