/*
 * Tests the embedded asset tree, the message texts, the event hub and the dispatcher. The threaded
 * tests use joins, promises and the Dispatcher's destructor at the end of a block to know when
 * results are ready. The event count test drives a clock of its own and reads the log lines from
 * captured standard output.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "shell/assets.h"

const quillnet::shell::AssetTree& testAssets();

namespace quillnet::shell {
namespace {

TEST(EmbedTest, EveryByteSurvivesEmbedding) {
  const AssetFile* file = testAssets().find("sub/bytes.bin");
  ASSERT_NE(file, nullptr);
  std::string expected;
  for (int i = 0; i < 256; ++i) expected.push_back(static_cast<char>(i));
  // Trigraph, quote, backslash, then a NUL followed by digits (an octal escape trap).
  expected += std::string(
      "?"
      "?=\"\\\0"
      "1234",
      10);
  EXPECT_EQ(file->data, expected);
  ASSERT_NE(testAssets().find("index.html"), nullptr);
  EXPECT_EQ(testAssets().count, 2u);
}

TEST(MessagesTest, ParsesCallsAndRefusesMalformedOnes) {
  auto call = parseCall(R"({"id":7,"object":"Data","method":"Login","args":["u","p"]})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->object, "Data");
  EXPECT_EQ(call->method, "Login");
  EXPECT_EQ(call->args, json::parse(R"(["u","p"])"));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"not json", "malformed call: not a JSON object"},
      {"[1]", "malformed call: not a JSON object"},
      {R"({"object":"Data","method":"Me"})", "malformed call: no numeric id"},
      {R"({"id":"1","object":"Data","method":"Me"})", "malformed call: no numeric id"},
      {R"({"id":1,"object":2,"method":"Me"})", "malformed call: object and method must be text"},
  };
  for (const Case& c : cases) {
    auto bad = parseCall(c.text);
    ASSERT_FALSE(bad.ok()) << c.text;
    EXPECT_EQ(bad.error().message(), c.error);
  }
}

TEST(MessagesTest, RepliesCarryTheExactErrorTextAndSurviveBadUtf8) {
  // Keys come out in alphabetical order, since nlohmann's json keeps objects in a sorted map:
  // "error" precedes "id" although replyMessage sets the id first.
  EXPECT_EQ(replyMessage(3, Error("invalid token")), R"({"error":"invalid token","id":3})");
  EXPECT_EQ(replyMessage(4, json::array()), R"({"id":4,"result":[]})");
  EXPECT_EQ(replyMessage(5, json(nullptr)), R"({"id":5,"result":null})");
  // A backend text that is not UTF-8 must not throw on its way to the page.
  EXPECT_EQ(eventMessage("STError", json{{"error", std::string("bad \xff")}}),
            R"({"event":"STError","payload":{"error":"bad \ufffd"}})");
}

TEST(EventHubTest, EventsFromManyThreadsReachEveryListener) {
  EventHub hub;
  std::mutex mu;
  // Multisets, because the arrival order across threads is not fixed, while a lost or doubled
  // message still shows. Listeners run on the emitting threads, hence the lock around each insert.
  std::multiset<std::string> first, second;
  int a = hub.attach([&](const std::string& m) {
    std::lock_guard lock(mu);
    first.insert(m);
  });
  hub.attach([&](const std::string& m) {
    std::lock_guard lock(mu);
    second.insert(m);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&hub, t] {
      for (int i = 0; i < 50; ++i) hub.emit("ping", json{{"s", t * 100 + i}});
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 50 events. The payloads t * 100 + i are all distinct; 701 is thread 7 at i =
  // 1.
  EXPECT_EQ(first.size(), 400u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first.count(R"({"event":"ping","payload":{"s":701}})"), 1u);

  hub.detach(a);
  hub.emit("stats", json::object());
  EXPECT_EQ(first.size(), 400u);
  EXPECT_EQ(second.size(), 401u);
}

// Lines that logging one event per emit wrote; the per-minute counts come at debug.
std::vector<std::string> logLinesOf(LogLevel level,
                                    const std::vector<std::pair<int, const char*>>& emits) {
  // The hub reads this clock in its constructor, so its first counting window opens at second 0.
  EventHub::Clock::time_point now{};
  EventHub hub(level, [&] { return now; });
  ::testing::internal::CaptureStdout();
  for (auto [second, name] : emits) {
    now = EventHub::Clock::time_point{} + std::chrono::seconds(second);
    hub.emit(name, json::object());
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(EventHubTest, LogsEventNamesAtTraceAndCountsPerMinuteAtDebug) {
  // The first window closes with the event at 60 s, which it includes: stats at 1, 2, 30 and 60,
  // ping at 2. The next opens at 60 s, so 119 s is still inside it with 59 s elapsed, and 125 s
  // closes it.
  const std::vector<std::pair<int, const char*>> emits = {
      {1, "stats"},  {2, "stats"}, {2, "ping"},    {30, "stats"},
      {60, "stats"}, {61, "ping"}, {119, "stats"}, {125, "smartServerId"}};
  EXPECT_EQ(logLinesOf(LogLevel::Debug, emits),
            (std::vector<std::string>{
                "shell: events in the last minute: ping 1, stats 4",
                "shell: events in the last minute: ping 1, smartServerId 1, stats 1",
            }));
  auto trace = logLinesOf(LogLevel::Trace, emits);
  // Eight event lines plus two count lines. The first count line has index 5, right after the line
  // of the fifth event, the one at 60 s.
  ASSERT_EQ(trace.size(), 10u);
  EXPECT_EQ(trace[0], "shell: event stats");
  EXPECT_EQ(trace[2], "shell: event ping");
  EXPECT_EQ(trace[5], "shell: events in the last minute: ping 1, stats 4");
  EXPECT_TRUE(logLinesOf(LogLevel::Error, emits).empty());
}

TEST(DispatcherTest, EachCallRunsOnATaskOfItsOwn) {
  // Two calls that each wait for the other can only finish if they run at the same time.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Registry registry;
  registry.bindFn(
      "Data", "Meet", std::function<Result<int>(int)>([&](int n) -> Result<int> {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // Waiting releases the lock, which lets the second call in. The timeout turns calls that
        // run one after the other into an "alone" error instead of a hang.
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; })) {
          return Error("alone");
        }
        return n * 2;
      }));
  std::promise<std::string> one, two;
  {
    // The end of this block destroys the dispatcher, which waits for its calls, so both promises
    // are set and `arrived` is final below.
    Dispatcher dispatcher(registry, LogLevel::Error);
    dispatcher.dispatch(R"({"id":1,"object":"Data","method":"Meet","args":[1]})",
                        [&](std::string r) { one.set_value(r); });
    dispatcher.dispatch(R"({"id":2,"object":"Data","method":"Meet","args":[2]})",
                        [&](std::string r) { two.set_value(r); });
    // Refused calls are answered without reaching the backend.
    std::promise<std::string> refused;
    dispatcher.dispatch(R"({"id":3,"object":"Data","method":"Meet","args":["x"]})",
                        [&](std::string r) { refused.set_value(r); });
    EXPECT_EQ(refused.get_future().get(),
              R"({"error":"Data.Meet: argument 1: expected an integer","id":3})");
  }
  EXPECT_EQ(one.get_future().get(), R"({"id":1,"result":2})");
  EXPECT_EQ(two.get_future().get(), R"({"id":2,"result":4})");
  // Still 2, as the call with "x" was refused before the bound function ran.
  EXPECT_EQ(arrived, 2);
}

TEST(DispatcherTest, MalformedMessagesAreDropped) {
  Registry registry;
  // A plain int is enough: a message that fails to parse is dropped on the calling thread and
  // starts no job.
  int replies = 0;
  {
    Dispatcher dispatcher(registry, LogLevel::Error);
    dispatcher.dispatch("{", [&](std::string) { ++replies; });
    dispatcher.dispatch(R"({"object":"Data","method":"Me"})", [&](std::string) { ++replies; });
  }
  EXPECT_EQ(replies, 0);
}

}  // namespace
}  // namespace quillnet::shell
