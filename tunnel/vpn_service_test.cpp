/*
 * Runs the service with real engine instances on the host's own network, so each start here either
 * does not connect or is made to fail before it can capture traffic. The fixture provides four
 * servers, a local probe server, and lookup and WARP functions that record their use or fail.
 * Events go into a recorder that tests can wait on. The later tests hand status and group reports
 * straight to a ClientHandler, to check the traffic figures and which server Smart announces.
 */
#include "tunnel/vpn_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "engine/test_support.h"
#include "tunnel/test_store.h"

namespace quillnet::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace et = engine::testing;

// Records events and lets a test wait for one that matches.
class RecordingEvents : public EventSink {
 public:
  void emit(std::string_view name, const json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
    changed_.notify_all();
  }

  // The first event named `name` after index `from` for which `match` holds.
  std::optional<json> waitFor(const std::string& name,
                              const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds limit = 10s, size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    // Every wake scans again from `from`, so an event recorded before the wait began counts too.
    // match runs with mu_ held and must not call back into this recorder. On a timeout found stays
    // empty.
    changed_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (events_[i].first == name && match(events_[i].second)) {
          found = events_[i].second;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<json> named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (auto& [n, payload] : events_) {
      if (n == name) out.push_back(payload);
    }
    return out;
  }

  // Taken before an action and passed as `from`, it keeps waitFor from matching older events.
  size_t size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> events_;
};

// The tag x does not survive into the reports: the tests below expect them keyed by the catalogue
// id.
std::string outboundDocument(const std::string& type) {
  return json{{"outbounds", json::array({{{"type", type}, {"tag", "x"}}})}}.dump();
}

class VPNServiceTest : public ::testing::Test {
 protected:
  // How long the probe server holds back each answer, and so the least latency a live server can
  // show.
  static constexpr auto kProbeDelay = 150ms;

  void SetUp() override {
    catalogue::rUpdtServerList list;
    // The direct outbounds can reach the probe server; the block outbound cannot, so "dead" stays
    // at 0.
    list.Servers = {{.ID = "live-1", .Config = outboundDocument("direct")},
                    {.ID = "live-2", .Config = outboundDocument("direct")},
                    {.ID = "dead", .Config = outboundDocument("block")},
                    {.ID = "live-3", .Config = outboundDocument("direct")}};
    ASSERT_NO_FATAL_FAILURE(store_.fill(list));

    VPNService::Options options;
    options.baseDir = store_.dir().string();
    options.lookupAsn = [this]() -> Result<std::string> {
      std::unique_lock lock(lookupMu_);
      // Set before the wait, so a test can tell that a start has reached the lookup and is held
      // there.
      lookupEntered_ = true;
      lookupChanged_.notify_all();
      lookupChanged_.wait(lock, [this] { return !holdLookup_; });
      // Failing here keeps the held start from ever bringing up capture on the host.
      return Error("network lookup failed");
    };
    options.templateSettings = {.probeUrl = probe_.url(), .plainResolver = "127.0.0.1"};
    options.groupClientDelay = 20ms;
    options.statusClientDelay = 30ms;
    options.probeCaFile = et::testCa().caFile;
    // The Special mode's WARP side, recorded; its outbounds are refused so that no start of
    // this mode ever captures the host.
    options.warp = {
        .setup =
            [this] {
              warpCalls_.push_back("setup");
              return Status{};
            },
        .outbounds = [this](const std::string& tag, const std::string& endpoint,
                            bool chained) -> Result<std::string> {
          warpCalls_.push_back(tag + " " + endpoint + (chained ? " chained" : " plain"));
          return Error("no warp here");
        },
        .resolve = [](const std::string&) -> Result<std::vector<std::string>> {
          // The IPv6 answer comes first, so simply taking the first entry would show up in the
          // recorded endpoint.
          return std::vector<std::string>{"::1", "127.0.0.9"};
        },
        .endpointHost = "engage.warp.test",
        .directories = {(store_.dir() / "warp-secondary").string(),
                        (store_.dir() / "warp-primary").string()},
        .nowSeconds = [] { return int64_t{0}; },
    };
    auto service = VPNService::NewVPNService(*store_, events_, options);
    ASSERT_TRUE(service.ok()) << service.error().message();
    service_ = std::move(service).value();
  }

  // The lookup is released first, so that a start still held in it can finish before the service
  // is destroyed.
  void TearDown() override {
    releaseLookup();
    service_.reset();
  }

  void releaseLookup() {
    std::lock_guard lock(lookupMu_);
    holdLookup_ = false;
    lookupChanged_.notify_all();
  }

  // Needs no network lookup and does not connect, so it can succeed on the host without capturing
  // anything.
  Status startLatencyOnly() { return service_->Start(0, false, false, "", false, {}); }

  testing::TestStore store_;
  et::ProbeServer probe_{false, kProbeDelay};
  RecordingEvents events_;
  std::unique_ptr<VPNService> service_;

  std::mutex lookupMu_;
  std::condition_variable lookupChanged_;
  // Guarded by lookupMu_, as is the flag below. While it is false, a lookup fails without waiting.
  bool holdLookup_ = false;
  bool lookupEntered_ = false;
  std::vector<std::string> warpCalls_;
};

TEST_F(VPNServiceTest, LatencyOnlyStartReportsEveryServer) {
  ASSERT_TRUE(startLatencyOnly().ok());
  // Early reports can still carry 0 for servers not yet measured, so this waits for one that has
  // all four ids and a latency for each live one.
  auto ping = events_.waitFor("ping", [](const json& p) {
    return p.size() == 4 && p["live-1"] != 0 && p["live-2"] != 0 && p["live-3"] != 0;
  });
  ASSERT_TRUE(ping) << "no ping event with every live server measured";
  for (const char* live : {"live-1", "live-2", "live-3"}) {
    EXPECT_GE((*ping)[live].get<int>(), kProbeDelay.count()) << live;
  }
  EXPECT_EQ((*ping)["dead"], 0);
  // One request for each live server; the test of "dead" never gets as far as the probe server.
  EXPECT_EQ(probe_.requests(), 3);
  EXPECT_TRUE(events_.named("smartServerId").empty());

  // Detaching the instance reports no groups.
  size_t before = events_.size();
  service_->Stop();
  // Looking only from `before` on keeps an empty report from ahead of the Stop from passing for
  // this one.
  EXPECT_TRUE(events_.waitFor(
      "ping", [](const json& p) { return p.empty(); }, 5s, before));
  EXPECT_FALSE(service_->CheckBusy());
}

TEST_F(VPNServiceTest, StatsFlowWithZeroTrafficWhileNothingIsAttached) {
  // No Start is needed: set-up itself opens the status client after its 30 ms delay, and the
  // reports go on with no instance attached.
  auto stats = events_.waitFor(
      "stats", [](const json&) { return true; }, 5s);
  ASSERT_TRUE(stats) << "no stats event";
  EXPECT_EQ(
      *stats,
      json({{"uploadSpeed", 0.0}, {"downloadSpeed", 0.0}, {"upload", 0.0}, {"download", 0.0}}));
}

TEST_F(VPNServiceTest, StartDuringStartIsBusy) {
  {
    std::lock_guard lock(lookupMu_);
    holdLookup_ = true;
  }
  // A Smart start limited to the user's operator waits in the network lookup.
  auto first = std::async(std::launch::async,
                          [this] { return service_->Start(1, true, false, "", true, {}); });
  {
    std::unique_lock lock(lookupMu_);
    // Without this wait the second start could come first and the first one would be refused
    // instead.
    ASSERT_TRUE(lookupChanged_.wait_for(lock, 5s, [this] { return lookupEntered_; }));
  }
  EXPECT_TRUE(service_->CheckBusy());
  Status second = startLatencyOnly();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "service busy");
  releaseLookup();
  Status held = first.get();
  ASSERT_FALSE(held.ok());
  // The lookup's own message comes out of Start unchanged, which shows that the first start went
  // on after its release and failed in the build.
  EXPECT_EQ(held.error().message(), "network lookup failed");
  EXPECT_FALSE(service_->CheckBusy());
  service_->Stop();
  EXPECT_TRUE(startLatencyOnly().ok());
}

TEST_F(VPNServiceTest, RefusedDocumentLeavesNothingAttached) {
  ASSERT_TRUE(startLatencyOnly().ok());
  service_->Stop();
  // Taken after the Stop, so the latencies of the first start are not mistaken for a reply to
  // ReadPing.
  size_t before = events_.size();
  // A Manual start on a server that is not in the catalogue names no outbound.
  Status refused = service_->Start(0, false, false, "missing", true, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("create service: ", 0), 0u)
      << refused.error().message();
  EXPECT_FALSE(service_->CheckBusy());
  service_->ReadPing();  // nothing attached: no error, no groups
  // Proving that nothing arrives takes the full 300 ms. Empty reports are let through, because the
  // Stop above can still cause one.
  EXPECT_FALSE(events_.waitFor(
      "ping", [](const json& p) { return !p.empty(); }, 300ms, before));
  EXPECT_TRUE(startLatencyOnly().ok());
}

TEST_F(VPNServiceTest, SpecialStartUsesTheWarpServiceOfItsOptions) {
  // The network lookup fails, so the gool argument holds and the endpoint comes from resolving
  // the endpoint host (IPv4 answers only, on port 2408).
  Status special = service_->Start(2, false, true, "", true, {"127.0.0.53"});
  ASSERT_FALSE(special.ok());
  EXPECT_EQ(special.error().message(), "no warp here");
  // Set-up runs before the outbound is asked for, and the refusal ends the build after that single
  // request. The true gool argument shows as "chained".
  EXPECT_EQ(warpCalls_, (std::vector<std::string>{"setup", "warp 127.0.0.9:2408 chained"}));
  // Both directories exist although the start failed, so they are made before the outbound is
  // requested.
  EXPECT_TRUE(std::filesystem::is_directory(store_.dir() / "warp-primary"));
  EXPECT_TRUE(std::filesystem::is_directory(store_.dir() / "warp-secondary"));
  EXPECT_FALSE(service_->CheckBusy());
  EXPECT_TRUE(startLatencyOnly().ok());
}

TEST_F(VPNServiceTest, StopWithNothingRunningReturnsAtOnce) {
  auto started = std::chrono::steady_clock::now();
  service_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(service_->CheckBusy());
  EXPECT_TRUE(startLatencyOnly().ok());
}

TEST_F(VPNServiceTest, StatusReportsFirstOneSilent) {
  // A handler and recorder of the test's own keep out the events that the service's clients
  // produce at the same time.
  RecordingEvents events;
  ClientHandler handler(*service_, events);
  engine::StatusReport report{.uplink = 5, .downlink = 7, .uplinkTotal = 50, .downlinkTotal = 70};
  handler.WriteStatus(report);
  EXPECT_EQ(events.size(), 0u);
  // The same report a second time: now there is one event, so the silence before came from being
  // first and not from the figures.
  handler.WriteStatus(report);
  EXPECT_EQ(
      events.named("stats"),
      std::vector<json>(
          {{{"uploadSpeed", 5.0}, {"downloadSpeed", 7.0}, {"upload", 50.0}, {"download", 70.0}}}));
}

TEST_F(VPNServiceTest, GroupReportsPickTheFastestSmartMember) {
  auto group = [](std::string tag, std::vector<std::pair<std::string, int32_t>> delays) {
    engine::OutboundGroup g{.tag = std::move(tag), .type = "urltest"};
    for (auto& [member, delay] : delays) g.items.push_back({.tag = member, .urlTestDelay = delay});
    return g;
  };
  struct Case {
    const char* name;
    std::vector<engine::OutboundGroup> groups;
    json ping;
    std::vector<json> smart;
  };
  // The ping event is expected to carry the "auto" group alone: a lone "smart" group gives an
  // empty one, and the selector's 1 does not replace b's 120. Smart skips a, which has no
  // measurement, and takes c over d at 80 ms because c comes first.
  const Case cases[] = {
      {"no groups", {}, json::object(), {}},
      {"first of equal delays wins",
       {group("auto", {{"a", 0}, {"b", 120}, {"c", 80}, {"d", 80}}),
        group("smart", {{"a", 0}, {"b", 120}, {"c", 80}, {"d", 80}}),
        group("selector", {{"b", 1}})},
       {{"a", 0}, {"b", 120}, {"c", 80}, {"d", 80}},
       {"c"}},
      {"nothing measured", {group("smart", {{"a", 0}, {"b", 0}})}, json::object(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEvents events;
    ClientHandler handler(*service_, events);
    handler.WriteGroups(c.groups);
    // Exactly one ping event per report, even when the report has no groups.
    EXPECT_EQ(events.named("ping"), std::vector<json>({c.ping}));
    EXPECT_EQ(events.named("smartServerId"), c.smart);
  }
}

engine::OutboundGroup smartGroup(std::vector<std::pair<std::string, int32_t>> delays) {
  engine::OutboundGroup g{.tag = "smart", .type = "urltest"};
  for (auto& [member, delay] : delays) g.items.push_back({.tag = member, .urlTestDelay = delay});
  return g;
}

// Each step is one group report: the smart members' delays, or no groups at all (an instance
// went away), and the server announced after it ("" for none).
TEST_F(VPNServiceTest, SmartKeepsItsServerWithinTheMargin) {
  struct Step {
    std::vector<std::pair<std::string, int32_t>> smart;  // empty: a report without groups
    std::string announced;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The margin is the larger of 30 ms and 20 % of the best delay; the two meet at 150 ms. With a
  // best of 130, 20 % is 26, so 30 applies: a stays at 160 and loses at 161. With a best of 300 it
  // is 60, so a stays at 360 and loses at 361. In the last case 115 is within the margin of 110,
  // but the empty report has cleared the earlier pick, so b wins.
  const Case cases[] = {
      {"a 1 ms change keeps the server",
       {{{{"a", 100}, {"b", 101}}, "a"}, {{{"a", 102}, {"b", 101}}, "a"}}},
      {"30 ms is the least margin",
       {{{{"a", 100}, {"b", 150}}, "a"},
        {{{"a", 160}, {"b", 130}}, "a"},
        {{{"a", 161}, {"b", 130}}, "b"}}},
      {"20 % of the best above 150 ms",
       {{{{"a", 300}, {"b", 350}}, "a"},
        {{{"a", 360}, {"b", 300}}, "a"},
        {{{"a", 361}, {"b", 300}}, "b"}}},
      {"a failed test of the current server moves it",
       {{{{"a", 100}, {"b", 110}}, "a"}, {{{"a", 0}, {"b", 110}}, "b"}}},
      {"a single member is named, measured or not", {{{{"a", 0}}, "a"}, {{{"a", 90}}, "a"}}},
      {"a new instance starts from the lowest",
       {{{{"a", 100}, {"b", 110}}, "a"}, {{}, ""}, {{{"a", 115}, {"b", 110}}, "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEvents events;
    ClientHandler handler(*service_, events);
    std::vector<json> expected;
    for (const Step& step : c.steps) {
      std::vector<engine::OutboundGroup> groups;
      if (!step.smart.empty()) groups.push_back(smartGroup(step.smart));
      handler.WriteGroups(groups);
      // The list grows over the steps, because each report with a smart group announces the server
      // again even when it is the same one.
      if (!step.announced.empty()) expected.push_back(step.announced);
      EXPECT_EQ(events.named("smartServerId"), expected);
    }
  }
}

TEST_F(VPNServiceTest, ShuffleSpreadsConnectsOverTheServersWithinTheMargin) {
  RecordingEvents events;
  ClientHandler handler(*service_, events, 7);
  handler.setShuffle(true);
  // Margin 30 ms over the best 100 ms: a, b and c are inside, d is not.
  const auto report = smartGroup({{"a", 100}, {"b", 112}, {"c", 130}, {"d", 131}});
  std::map<std::string, int> picked;
  // Each round stands for one connect. The empty report makes the handler forget its pick, so the
  // next report draws afresh.
  for (int connect = 0; connect < 30; ++connect) {
    handler.WriteGroups({});  // the previous instance went away
    handler.WriteGroups({report});
    handler.WriteGroups({report});  // a later report keeps the pick
    auto announced = events.named("smartServerId");
    // Two reports with a group give two announcements a round: 2 after the first, 60 after the
    // last.
    ASSERT_EQ(announced.size(), 2u * (connect + 1));
    EXPECT_EQ(announced[announced.size() - 1], announced[announced.size() - 2]);
    ++picked[announced.back().get<std::string>()];
  }
  EXPECT_GT(picked["a"], 0);
  EXPECT_GT(picked["b"], 0);
  EXPECT_GT(picked["c"], 0);
  // count does not insert, whereas indexing with "d" would create the entry.
  EXPECT_EQ(picked.count("d"), 0u);

  // Off: the lowest.
  handler.setShuffle(false);
  // A kept pick would outlast the switch, since a, b and c are all inside the margin; the empty
  // report clears it.
  handler.WriteGroups({});
  handler.WriteGroups({report});
  EXPECT_EQ(events.named("smartServerId").back(), "a");
}

}  // namespace
}  // namespace quillnet::tunnel
