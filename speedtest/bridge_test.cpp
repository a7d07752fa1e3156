#include "speedtest/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "speedtest/testing/acknowledged_counts.h"
#include "speedtest/testing/fake_service.h"

namespace quillnet::speedtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeService;
using Clock = std::chrono::steady_clock;

struct Event {
  std::string name;
  json payload;
  Clock::time_point at;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, const json& payload) override {
    Event event{std::string(name), payload, Clock::now()};
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    }
    if (hook) hook(event);
  }

  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits (up to 20 s) until an event satisfies `done`.
  bool waitFor(const std::function<bool(const Event&)>& done) {
    for (int i = 0; i < 2000; ++i) {
      for (auto& e : events()) {
        if (done(e)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::function<void(const Event&)> hook;

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

bool isFinal(const Event& e, const char* name) {
  return e.name == name && e.payload.value("final", false);
}

std::unique_ptr<FakeService> startFake(const std::vector<std::string>& args) {
  auto fake = FakeService::start(args);
  if (!fake) ADD_FAILURE() << fake.error().message();
  return fake ? std::move(*fake) : nullptr;
}

SpeedTest::Options optionsFor(const FakeService& fake) {
  return {.client = {.base = fake.base()},
          .deadlines = {.download = 800ms, .upload = 800ms},
          .timing = {.startDelay = 300ms, .reportPause = 50ms}};
}

// Position of the first and last event of a name in arrival order.
std::pair<size_t, size_t> span(const std::vector<Event>& events, const std::string& name) {
  size_t first = events.size(), last = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].name != name) continue;
    first = std::min(first, i);
    last = i;
  }
  return {first, last};
}

TEST(SpeedTestBridge, WholeRunEmitsEveryEventWithItsRunNumber) {
  auto fake =
      startFake({"--servers",
                 R"([{"id": 3, "name": "Hill Town", "sponsor": "Hill Net",
                              "lat": 52.52, "lon": 13.40, "latency_ms": 15}])",
                 "--client-lat", "52.50", "--client-lon", "13.35", "--client-isp", "Loop Telecom",
                 "--client-ip", "127.0.0.7", "--down-rate", "250000", "--up-rate", "250000"});
  ASSERT_TRUE(fake);
  RecordingSink sink;
  SpeedTest test(sink, optionsFor(*fake));
  auto started = Clock::now();
  EXPECT_EQ(test.Start(), 1);
  ASSERT_TRUE(sink.waitFor([](const Event& e) { return isFinal(e, "STUploadSpeed"); }));
  std::this_thread::sleep_for(100ms);  // emissions of the last running rates
  auto events = sink.events();

  // Nothing before the start delay has passed.
  ASSERT_FALSE(events.empty());
  EXPECT_GE(events.front().at - started, 300ms);
  EXPECT_TRUE(sink.named("STError").empty());

  ASSERT_EQ(sink.named("STClientInfo").size(), 1u);
  EXPECT_EQ(sink.named("STClientInfo")[0].payload,
            json({{"isp", "Loop Telecom"}, {"ip", "127.0.0.7"}, {"counter", 1}}));

  ASSERT_EQ(sink.named("STServerInfo").size(), 1u);
  json server = sink.named("STServerInfo")[0].payload;
  EXPECT_EQ(server["name"], "Hill Net");
  EXPECT_EQ(server["location"], "Hill Town");
  EXPECT_EQ(server["distance"], "4.05 km");
  ASSERT_TRUE(server["ping"].is_number());
  EXPECT_GE(server["ping"].get<double>(), 15.0);
  EXPECT_EQ(server["counter"], 1);
  EXPECT_EQ(server.size(), 5u);

  const bool exactUpload = testing::systemCountsAcknowledgedBytes();
  for (std::string name : {"STDownloadSpeed", "STUploadSpeed"}) {
    if (name == "STUploadSpeed" && !exactUpload) continue;
    auto rates = sink.named(name);
    ASSERT_GT(rates.size(), 2u) << name;
    int finals = 0;
    for (const Event& e : rates) {
      EXPECT_EQ(e.payload.size(), 3u);
      EXPECT_TRUE(e.payload["value"].is_number());
      EXPECT_EQ(e.payload["counter"], 1);
      if (e.payload["final"] == true) {
        ++finals;
        EXPECT_NEAR(e.payload["value"].get<double>(), 8e6, 1.6e6) << name;
      }
    }
    EXPECT_EQ(finals, 1) << name;
  }

  // Information first, then download, then upload (events of one phase may swap places: each
  // goes out on a thread of its own).
  auto [clientAt, clientEnd] = span(events, "STClientInfo");
  auto [serverAt, serverEnd] = span(events, "STServerInfo");
  auto [downFirst, downLast] = span(events, "STDownloadSpeed");
  auto [upFirst, upLast] = span(events, "STUploadSpeed");
  EXPECT_LT(clientAt, serverAt);
  EXPECT_LT(serverAt, downFirst);
  EXPECT_LT(downLast, upFirst);
  if (!exactUpload)
    GTEST_SKIP() << testing::kNoAcknowledgedCounts << "; the upload's rates unchecked";
}

TEST(SpeedTestBridge, RunNumbersGrowWithEveryStartAndStop) {
  auto fake = startFake({"--servers", "[]"});
  ASSERT_TRUE(fake);
  {
    RecordingSink sink;
    SpeedTest test(sink, optionsFor(*fake));
    test.Stop();  // before any Start: only the number moves
    EXPECT_EQ(test.Start(), 2);
    ASSERT_TRUE(sink.waitFor([](const Event& e) { return e.name == "STError"; }));
  }
  RecordingSink sink;
  SpeedTest test(sink, optionsFor(*fake));
  EXPECT_EQ(test.Start(), 1);
  test.Stop();
  EXPECT_EQ(test.Start(), 3);
  ASSERT_TRUE(sink.waitFor([](const Event& e) { return e.name == "STError"; }));
  std::this_thread::sleep_for(600ms);  // a second run would have reported by now
  // The run stopped during its start delay never began; the third one failed once.
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "STError");
  EXPECT_EQ(events[0].payload, json({{"error", "no servers"}, {"counter", 3}}));
}

TEST(SpeedTestBridge, StopDuringTheStartDelayKeepsTheRunFromBeginning) {
  auto fake = startFake({});
  ASSERT_TRUE(fake);
  RecordingSink sink;
  {
    SpeedTest test(sink, optionsFor(*fake));
    EXPECT_EQ(test.Start(), 1);
    test.Stop();
    std::this_thread::sleep_for(600ms);
  }
  EXPECT_TRUE(sink.events().empty());
  EXPECT_TRUE(fake->hits().empty());
}

TEST(SpeedTestBridge, LateEventsOfAStoppedRunCarryTheCurrentNumber) {
  auto fake = startFake({"--down-rate", "100000"});
  ASSERT_TRUE(fake);
  RecordingSink sink;
  {
    auto options = optionsFor(*fake);
    options.deadlines.download = 5s;
    SpeedTest test(sink, options);
    std::once_flag stopped;
    sink.hook = [&](const Event& e) {
      if (e.name == "STDownloadSpeed") std::call_once(stopped, [&] { test.Stop(); });
    };
    EXPECT_EQ(test.Start(), 1);
    ASSERT_TRUE(sink.waitFor([](const Event& e) { return isFinal(e, "STDownloadSpeed"); }));
    std::this_thread::sleep_for(300ms);  // an upload would have begun by now
  }
  auto finals = sink.named("STDownloadSpeed");
  std::erase_if(finals, [](const Event& e) { return !isFinal(e, "STDownloadSpeed"); });
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].payload["counter"], 2);
  EXPECT_GT(finals[0].payload["value"].get<double>(), 0);
  EXPECT_EQ(sink.named("STClientInfo")[0].payload["counter"], 1);
  EXPECT_TRUE(sink.named("STUploadSpeed").empty());
  EXPECT_TRUE(sink.named("STError").empty());
  EXPECT_EQ(fake->hitsEndingWith("upload.php"), 0);
}

// A page that leaves the screen and starts again must not take the old run's figures for the new
// run's: the old run ends before the new number is handed out.
TEST(SpeedTestBridge, StartEndsTheRunInProgressBeforeTheNewNumber) {
  auto fake = startFake({"--down-rate", "100000"});
  ASSERT_TRUE(fake);
  RecordingSink sink;
  {
    auto options = optionsFor(*fake);
    options.deadlines.download = 5s;
    SpeedTest test(sink, options);
    // The second run is stopped once it has begun, so that the test ends soon.
    std::once_flag stopped;
    sink.hook = [&](const Event& e) {
      if (e.name == "STClientInfo" && e.payload["counter"] == 2) {
        std::call_once(stopped, [&] { test.Stop(); });
      }
    };
    EXPECT_EQ(test.Start(), 1);
    ASSERT_TRUE(sink.waitFor([](const Event& e) { return e.name == "STDownloadSpeed"; }));
    EXPECT_EQ(test.Start(), 2);
    ASSERT_TRUE(sink.waitFor(
        [](const Event& e) { return e.name == "STServerInfo" && e.payload["counter"] == 3; }));
  }
  // The first run reported nothing with the second run's number: the second number's events
  // begin with that run's own information.
  std::vector<std::string> second;
  for (const Event& e : sink.events()) {
    if (e.payload["counter"] == 2) second.push_back(e.name);
  }
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front(), "STClientInfo");
  // Stopped in its download, the first run still gave the rate of what had moved, as its own.
  auto finals = sink.named("STDownloadSpeed");
  std::erase_if(finals, [](const Event& e) { return !isFinal(e, "STDownloadSpeed"); });
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].payload["counter"], 1);
  EXPECT_EQ(fake->hitsEndingWith("upload.php"), 0);
}

}  // namespace
}  // namespace quillnet::speedtest
