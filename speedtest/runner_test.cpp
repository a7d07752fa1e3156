#include "speedtest/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "speedtest/testing/fake_service.h"

namespace quillnet::speedtest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeService;
using Clock = std::chrono::steady_clock;

struct Report {
  std::string kind;  // "client", "server", "download", "upload", "error"
  std::vector<std::string> texts;
  double value = 0;
  bool final = false;
  Clock::time_point at = Clock::now();
};

class RecordingDelegate : public SpeedTestDelegate {
 public:
  void GotClientInfo(const std::string& isp, const std::string& ip) override {
    add({"client", {isp, ip}});
  }
  void GotDownloadSpeed(double rate, bool final) override { add({"download", {}, rate, final}); }
  void GotServerInfo(const std::string& sponsor, const std::string& name,
                     const std::string& distance, double latencyMs) override {
    add({"server", {sponsor, name, distance}, latencyMs});
  }
  void GotUploadSpeed(double rate, bool final) override { add({"upload", {}, rate, final}); }
  void SpeedTestError(const Error& error) override { add({"error", {error.message()}}); }

  std::vector<Report> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Kinds in order, with running rates of a phase folded into one "download…" entry and
  // finals written as "download!".
  std::vector<std::string> outline() {
    std::vector<std::string> out;
    for (const Report& r : reports()) {
      std::string kind = r.kind;
      if (kind == "download" || kind == "upload") kind += r.final ? "!" : "...";
      if (out.empty() || out.back() != kind || !kind.ends_with("...")) out.push_back(kind);
    }
    return out;
  }
  std::optional<Report> first(const std::string& kind, bool final = false) {
    for (const Report& r : reports()) {
      if (r.kind == kind && r.final == final) return r;
    }
    return std::nullopt;
  }

  // Called after each report is recorded, on the reporting thread.
  std::function<void(const Report&)> hook;

 private:
  void add(Report report) {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(report);
    }
    if (hook) hook(report);
  }
  std::mutex mu_;
  std::vector<Report> reports_;
};

// Short measurement phases keep each run to a few seconds.
constexpr PhaseDeadlines kShort{.download = 1000ms, .upload = 1000ms};

std::string serversJson(const std::vector<nlohmann::json>& servers) {
  return nlohmann::json(servers).dump();
}

nlohmann::json server(int id, double lat, double lon, int latencyMs) {
  return {{"id", id},
          {"name", "Place " + std::to_string(id)},
          {"sponsor", "Sponsor " + std::to_string(id)},
          {"lat", lat},
          {"lon", lon},
          {"latency_ms", latencyMs}};
}

class RunnerTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args, PhaseDeadlines deadlines = kShort) {
    auto started = FakeService::start(args);
    ASSERT_TRUE(started) << started.error().message();
    fake = std::move(*started);
    runner = std::make_unique<SpeedTestRunner>(delegate, ServiceClient({.base = fake->base()}),
                                               deadlines);
  }

  void waitForHit(const std::string& suffix) {
    for (int i = 0; i < 1000 && fake->hitsEndingWith(suffix) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  RecordingDelegate delegate;
  std::unique_ptr<FakeService> fake;
  std::unique_ptr<SpeedTestRunner> runner;
};

TEST_F(RunnerTest, WholeRunReportsEveryStepInOrder) {
  // Four connections at 250 kB/s each: 1 MB/s, 8 Mbit/s both ways.
  start({"--servers",
         serversJson({server(1, 52.52, 13.40, 120), server(2, 48.14, 11.58, 10),
                      server(3, 53.55, 9.99, 60)}),
         "--client-lat", "52.50", "--client-lon", "13.35", "--client-isp", "Loop Telecom",
         "--client-ip", "127.0.0.7", "--down-rate", "250000", "--up-rate", "250000"});
  runner->Start();

  EXPECT_THAT(delegate.outline(),
              ElementsAre("client", "server", "download...", "download!", "upload...", "upload!"));
  auto client = delegate.first("client");
  ASSERT_TRUE(client);
  EXPECT_THAT(client->texts, ElementsAre("Loop Telecom", "127.0.0.7"));

  // All three were measured; the fastest wins although it is the farthest.
  for (const char* path : {"/srv/1/latency.txt", "/srv/2/latency.txt", "/srv/3/latency.txt"}) {
    EXPECT_EQ(fake->hits()[path], 4) << path;
  }
  auto chosen = delegate.first("server");
  ASSERT_TRUE(chosen);
  EXPECT_THAT(chosen->texts,
              ElementsAre("Sponsor 2", "Place 2",
                          distanceText(greatCircleKm({52.50f, 13.35f}, {48.14f, 11.58f}))));
  EXPECT_EQ(chosen->texts[2], "500.79 km");
  EXPECT_GE(chosen->value, 10.0);

  auto download = delegate.first("download", true);
  auto upload = delegate.first("upload", true);
  ASSERT_TRUE(download && upload);
  EXPECT_NEAR(download->value, 8e6, 1.6e6);
  EXPECT_NEAR(upload->value, 8e6, 1.6e6);
  EXPECT_GT(fake->hitsEndingWith("/srv/2/upload.php"), 0);
  EXPECT_EQ(fake->hitsEndingWith("/srv/1/upload.php"), 0);
}

TEST_F(RunnerTest, MeasuresOnlyTheFiveNearestServers) {
  start({"--servers",
         serversJson({server(1, 0, 1, 50), server(2, 0, 2, 50), server(3, 0, 3, 50),
                      server(4, 0, 4, 5), server(5, 0, 5, 50), server(6, 0, 6, 0)}),
         "--client-lat", "0", "--client-lon", "0"});
  delegate.hook = [&](const Report& r) {
    if (r.kind == "server") runner->Stop();
  };
  runner->Start();
  EXPECT_THAT(delegate.outline(), ElementsAre("client", "server"));
  EXPECT_EQ(delegate.first("server")->texts[0], "Sponsor 4");
  EXPECT_EQ(fake->hitsEndingWith("/srv/6/latency.txt"), 0);
  EXPECT_EQ(fake->hitsEndingWith("/srv/5/latency.txt"), 4);
}

TEST_F(RunnerTest, ServersWithoutAnIdKeepTheirOwnDistance) {
  // The farther server answers faster and is chosen; the nearer one comes second in the list.
  std::string servers = serversJson({server(2, 48.14, 11.58, 10), server(1, 52.52, 13.40, 120)});
  auto list = nlohmann::json::parse(servers);
  for (auto& entry : list) entry["hide_id"] = true;
  start({"--servers", list.dump(), "--client-lat", "52.50", "--client-lon", "13.35"});
  delegate.hook = [&](const Report& r) {
    if (r.kind == "server") runner->Stop();
  };
  runner->Start();
  auto chosen = delegate.first("server");
  ASSERT_TRUE(chosen);
  EXPECT_THAT(chosen->texts, ElementsAre("Sponsor 2", "Place 2", "500.79 km"));
  EXPECT_GE(chosen->value, 10.0);
  EXPECT_LT(chosen->value, 120.0);
}

// On a fast link (80 MB/s over four connections) the transfers report moved bytes hundreds of
// times a second; the running rates still come at a pace the page can show, and none before a
// quarter of a second of the phase. The probes' plans take longer than the phases.
TEST_F(RunnerTest, RunningRatesComeAtMostTenASecondAfterAQuarterSecond) {
  start({"--down-rate", "20000000", "--up-rate", "20000000"});
  runner->Start();
  EXPECT_THAT(delegate.outline(),
              ElementsAre("client", "server", "download...", "download!", "upload...", "upload!"));
  auto reports = delegate.reports();
  // Times of the report that began the phase and of the phase's last running rate (none yet
  // while equal to the phase's start).
  Clock::time_point phaseStart = Clock::time_point::min(), previous = phaseStart;
  for (const Report& r : reports) {
    if (r.kind == "server" || (r.kind == "download" && r.final)) {
      phaseStart = previous = r.at;  // the next phase begins after this report
      continue;
    }
    if ((r.kind != "download" && r.kind != "upload") || r.final) continue;
    ASSERT_NE(phaseStart, Clock::time_point::min());
    if (previous == phaseStart) {
      EXPECT_GE(r.at - phaseStart, 250ms) << r.kind << " first running rate";
    } else {
      EXPECT_GE(r.at - previous, 100ms) << r.kind << " running rates too close";
    }
    EXPECT_GT(r.value, 0) << r.kind;
    previous = r.at;
  }
  EXPECT_GT(delegate.first("download", true)->value, 0);
  EXPECT_GT(delegate.first("upload", true)->value, 0);
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> outline;
  const char* error;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class RunnerFailure : public RunnerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunnerFailure, ReportsOneErrorAndStops) {
  start(GetParam().args, {.download = 500ms, .upload = 500ms});
  runner->Start();
  EXPECT_THAT(delegate.outline(), ElementsAreArray(GetParam().outline));
  auto error = delegate.first("error");
  ASSERT_TRUE(error);
  EXPECT_THAT(error->texts, ElementsAre(GetParam().error));
  if (GetParam().outline.back() == "error" && !delegate.first("download", true)) {
    EXPECT_EQ(fake->hitsEndingWith("upload.php"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerFailure,
    ::testing::Values(
        FailureCase{"EmptyList", {"--servers", "[]"}, {"error"}, "no servers"},
        FailureCase{"ListFails", {"--fail-servers"}, {"error"}, "load servers: http status 500"},
        FailureCase{
            "ConfigFails", {"--fail-config"}, {"error"}, "client configuration: http status 500"},
        FailureCase{"NoServerAnswers",
                    {"--servers", R"([{"id": 1, "latency_fail": true}])"},
                    {"client", "error"},
                    "latency test: http status 500"},
        FailureCase{"DownloadMovesNothing",
                    {"--download", "stall"},
                    {"client", "server", "error"},
                    "download: deadline exceeded"},
        FailureCase{"DownloadRefused",
                    {"--download", "error"},
                    {"client", "server", "error"},
                    "download: http status 500"}),
    [](const auto& info) { return info.param.name; });

struct StopCase {
  const char* name;
  std::vector<std::string> args;
  // Stop once the service has seen a request ending so, or (when empty) on the first running
  // rate of `stopOn`.
  std::string afterRequest;
  std::string stopOn;
  std::vector<std::string> outline;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class RunnerStop : public RunnerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RunnerStop, EndsThePhaseWithoutAnErrorReport) {
  const StopCase& c = GetParam();
  start(c.args, {.download = 5000ms, .upload = 5000ms});
  std::once_flag once;
  std::atomic<Clock::time_point> stoppedAt{Clock::time_point::max()};
  auto stop = [&] {
    std::call_once(once, [&] {
      stoppedAt = Clock::now();
      runner->Stop();
    });
  };
  delegate.hook = [&](const Report& r) {
    if (!c.stopOn.empty() && r.kind == c.stopOn && !r.final) stop();
  };
  std::thread run([&] { runner->Start(); });
  if (!c.afterRequest.empty()) {
    waitForHit(c.afterRequest);
    stop();
  }
  run.join();
  auto took = Clock::now() - stoppedAt.load();
  EXPECT_THAT(delegate.outline(), ElementsAreArray(c.outline));
  EXPECT_FALSE(delegate.first("error"));
  // Cut short rather than run to the phase's deadline (10 s for the list and configuration,
  // 5 s for the probes here); selection runs on to its end (4 samples of 100 ms).
  EXPECT_LT(took, 3s);
  EXPECT_EQ(fake->hitsEndingWith("upload.php"), c.stopOn == "upload" ? 4 : 0);
  if (c.stopOn == "download") {
    EXPECT_GT(delegate.first("download", true)->value, 0);
  }
  if (c.afterRequest == "latency.txt") {
    EXPECT_EQ(fake->hitsEndingWith(".jpg"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, RunnerStop,
    ::testing::Values(
        StopCase{"ServerList", {"--servers-delay", "30"}, "/api/js/servers", "", {}},
        StopCase{"ClientConfig", {"--config-delay", "30"}, "/speedtest-config.php", "", {}},
        // Selection runs on to its end: the server is still reported, then nothing follows.
        StopCase{"Selection",
                 {"--servers", R"([{"id": 1, "latency_ms": 100}])"},
                 "latency.txt",
                 "",
                 {"client", "server"}},
        // The rate of what moved before Stop is still the final download rate.
        StopCase{"Download",
                 {"--down-rate", "100000"},
                 "",
                 "download",
                 {"client", "server", "download...", "download!"}},
        StopCase{"Upload",
                 {"--down-rate", "0", "--up-rate", "100000"},
                 "",
                 "upload",
                 {"client", "server", "download...", "download!", "upload...", "upload!"}}),
    [](const auto& info) { return info.param.name; });

TEST(Runner, RunsAgainAfterAStoppedRun) {
  auto fake = FakeService::start({"--down-rate", "0", "--up-rate", "0"});
  ASSERT_TRUE(fake);
  RecordingDelegate delegate;
  SpeedTestRunner runner(delegate, ServiceClient({.base = (*fake)->base()}),
                         {.download = 600ms, .upload = 600ms});
  runner.Stop();
  runner.Start();
  EXPECT_THAT(delegate.outline(),
              ElementsAre("client", "server", "download...", "download!", "upload...", "upload!"));
}

}  // namespace
}  // namespace quillnet::speedtest
