/*
 * Exercises the command channel over real loopback connections, with a CommandServer in the
 * fixture and clients, request helpers or raw sockets against it. Client callbacks land in
 * Recorder's queues under a lock, and the test thread takes them out in order of arrival, waiting
 * where needed. Since reports can already be queued when a test changes something, the stream
 * tests read on until the expected state shows up. Set-up fixes the port and must come before the
 * server starts. Two further tests need no server: one counts connection attempts to a closed
 * port, one passes frames through the wire encoders and decoders.
 */
#include "engine/command.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "engine/command_internal.h"
#include "engine/command_wire.h"
#include "engine/instance.h"
#include "engine/process.h"
#include "engine/secret.h"
#include "engine/service.h"
#include "engine/test_support.h"

namespace quillnet::engine {
namespace {

using namespace std::chrono_literals;
using testing::ProbeServer;
using testing::TempDir;

// Answers service callbacks with success or defaults, because the tests here look at the stream
// and at requests, not at reloads or the system proxy.
class NullServerHandler : public CommandServerHandler {
 public:
  Status ServiceReload() override { return Status(); }
  void PostServiceClose() override {}
  SystemProxyStatus GetSystemProxyStatus() override { return {}; }
  Status SetSystemProxyEnabled(bool) override { return Status(); }
};

// Collects reports; waits for them with a generous bound so a slow sanitizer build still passes.
class Recorder : public CommandClientHandler {
 public:
  void Connected() override { push("connected"); }
  void Disconnected(std::string message) override { push("disconnected: " + message); }
  void ClearLog() override {}
  void WriteLog(std::string) override {}
  // Keeps the arrival time next to the report, so the spacing of two reports can be measured
  // however late the test thread takes them out.
  void WriteStatus(const StatusReport& report) override {
    std::lock_guard lock(mu_);
    statuses_.push_back({report, std::chrono::steady_clock::now()});
    cv_.notify_all();
  }
  void WriteGroups(const std::vector<OutboundGroup>& groups) override {
    std::lock_guard lock(mu_);
    groups_.push_back(groups);
    cv_.notify_all();
  }
  void InitializeRouteMode(std::vector<std::string>, std::string) override {}
  void UpdateRouteMode(std::string) override {}

  // Takes the oldest queued report, waiting up to 10 s for one. A timeout records a test failure
  // and returns an empty list; the second check is needed because EXPECT_TRUE does not leave the
  // function and front() on an empty deque is undefined.
  std::vector<OutboundGroup> nextGroups() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return !groups_.empty(); }));
    if (groups_.empty()) return {};
    auto g = groups_.front();
    groups_.pop_front();
    return g;
  }
  // Works like nextGroups, but a timeout yields a zeroed report with a default time point besides
  // the recorded failure.
  std::pair<StatusReport, std::chrono::steady_clock::time_point> nextStatus() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return !statuses_.empty(); }));
    if (statuses_.empty()) return {};
    auto s = statuses_.front();
    statuses_.pop_front();
    return s;
  }
  // Returns a copy made under the lock, since the client's thread may still be appending.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void push(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::deque<std::vector<OutboundGroup>> groups_;
  std::deque<std::pair<StatusReport, std::chrono::steady_clock::time_point>> statuses_;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set-up comes first because the server binds to the command port that it establishes.
    testing::setupEngineForTest(dir_.path());
    server_ = std::make_unique<CommandServer>(&handler_, 30);
    ASSERT_TRUE(server_->start().ok());
  }
  void TearDown() override { server_->close(); }

  // Builds an instance without starting it. The two direct members can reach the probe while the
  // block member s3 cannot, so one test run gives both outcomes. The selector begins at block,
  // which makes a later selection of s1 or s2 visible. A configuration error is recorded as a
  // failure and gives nullptr.
  std::shared_ptr<EngineService> makeService(const std::string& probeUrl) {
    auto service = EngineService::create(
        R"({"outbounds": [{"type": "block", "tag": "block"}, {"type": "direct", "tag": "s1"},
            {"type": "direct", "tag": "s2"}, {"type": "block", "tag": "s3"},
            {"type": "urltest", "tag": "auto", "outbounds": ["s1", "s2", "s3"], "url": ")" +
            probeUrl + R"("},
            {"type": "urltest", "tag": "single", "outbounds": ["s1"], "url": ")" +
            probeUrl +
            R"("},
            {"type": "selector", "tag": "selector", "outbounds": ["s1", "s2", "block"],
             "default": "block"}]})",
        nullptr);
    EXPECT_TRUE(service.ok()) << service.error().message();
    return service.ok() ? *service : nullptr;
  }

  TempDir dir_;
  // Declared before server_, so it is destroyed after it; the server keeps a pointer to this
  // handler.
  NullServerHandler handler_;
  std::unique_ptr<CommandServer> server_;
};

// The result points into groups and is valid just as long as that vector stays alive and
// unchanged; nullptr means no group has the tag.
const OutboundGroup* findGroup(const std::vector<OutboundGroup>& groups, const std::string& tag) {
  for (const auto& g : groups) {
    if (g.tag == tag) return &g;
  }
  return nullptr;
}

TEST_F(CommandTest, GroupStreamReportsAttachTestsAndDetach) {
  // The 20 ms set here is the figure the delay checks below compare with.
  ProbeServer probe(false, 20ms);
  Recorder recorder;
  CommandClient client(&recorder, {Command::Group, 3500});
  ASSERT_TRUE(client.connect().ok());
  EXPECT_TRUE(recorder.nextGroups().empty());  // first report at connect, nothing attached

  auto service = makeService(probe.url());
  // Attaching before start() gives a report of the configured groups, so the default selection can
  // be checked before tests run.
  server_->setService(service);
  auto attached = recorder.nextGroups();
  // Every group, the one-member group included.
  ASSERT_NE(findGroup(attached, "auto"), nullptr);
  ASSERT_NE(findGroup(attached, "selector"), nullptr);
  ASSERT_NE(findGroup(attached, "single"), nullptr);
  EXPECT_EQ(findGroup(attached, "single")->items.size(), 1u);
  EXPECT_EQ(findGroup(attached, "selector")->selected, "block");
  EXPECT_TRUE(findGroup(attached, "selector")->selectable);

  // Starting runs the first test; reports follow until both reachable members have a delay.
  ASSERT_TRUE(service->start().ok());
  // Members finish separately, so a report may carry one delay and not yet the other. Up to 50
  // reports are examined, and the assertion at the end of the body fails on index 49 if none had
  // both.
  for (int i = 0; i < 50; ++i) {
    auto groups = recorder.nextGroups();
    const OutboundGroup* autoGroup = findGroup(groups, "auto");
    ASSERT_NE(autoGroup, nullptr);
    if (autoGroup->items[0].urlTestDelay >= 20 && autoGroup->items[1].urlTestDelay >= 20) {
      // Items keep the order of the configuration, so index 2 is s3, the block outbound, whose
      // failed test leaves the delay at 0.
      EXPECT_EQ(autoGroup->items[2].urlTestDelay, 0);
      EXPECT_GT(autoGroup->items[0].urlTestTime, 0);
      break;
    }
    ASSERT_LT(i, 49) << "no report with both delays";
  }

  // A latency test requested over a fresh connection produces a further report.
  int before = probe.requests();
  // Success means that the server accepted the request; the probing itself goes on in the
  // background.
  ASSERT_TRUE(urlTest("auto").ok());
  auto afterTest = recorder.nextGroups();
  EXPECT_NE(findGroup(afterTest, "auto"), nullptr);
  auto unknown = urlTest("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "outbound group not found: nope");

  // Selecting over a fresh connection; the next report shows it.
  ASSERT_TRUE(selectOutbound("selector", "s2").ok());
  // Asks the instance directly, because the next queued report could date from before the
  // selection.
  EXPECT_EQ(findGroup(service->instance().groups(), "selector")->selected, "s2");
  // Leaves the background test time to probe through both direct members before the instance is
  // detached. It waits at most 20 × 50 ms = 1 s, and running out of time is not counted as a
  // failure.
  for (int i = 0; i < 20 && probe.requests() < before + 2; ++i) std::this_thread::sleep_for(50ms);

  server_->setService(nullptr);
  // Reports from before the detach are still in the queue and come out first, so they are skipped
  // until the empty one arrives.
  for (int i = 0; i < 50; ++i) {
    if (recorder.nextGroups().empty()) break;
    ASSERT_LT(i, 49) << "detach gave no empty report";
  }
  service->close();
  client.disconnect();
  // A disconnect asked for by the client itself must not be reported through Disconnected.
  EXPECT_EQ(recorder.events(), std::vector<std::string>{"connected"});
}

TEST_F(CommandTest, StatusStreamIsZeroWithoutInstanceAndAtMostOncePerSecond) {
  Recorder recorder;
  // The interval is in nanoseconds, so 1000 asks for a report each microsecond, far more often
  // than the server is expected to send.
  CommandClient client(&recorder, {Command::Status, 1000});
  ASSERT_TRUE(client.connect().ok());
  auto [first, t1] = recorder.nextStatus();
  auto [second, t2] = recorder.nextStatus();
  for (const auto& report : {first, second}) {
    EXPECT_EQ(report.uplink, 0);
    EXPECT_EQ(report.downlink, 0);
    EXPECT_EQ(report.uplinkTotal, 0);
    EXPECT_EQ(report.downlinkTotal, 0);
    EXPECT_GT(report.memory, 0);
  }
  // Allows 100 ms of scheduling jitter below the one-second spacing.
  EXPECT_GE(t2 - t1, 900ms);
  client.disconnect();
}

TEST_F(CommandTest, RequestsWithoutInstanceFail) {
  // The server runs but nothing is attached, so the connection succeeds and the error text is the
  // server's own answer.
  auto status = selectOutbound("selector", "s1");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "service not ready");
}

// Sends raw bytes on a fresh connection and reports whether the server closed it.
bool serverClosesAfter(const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), static_cast<uint16_t>(commandPort())});
  asio::write(socket, asio::buffer(bytes));
  setReceiveTimeout(socket, std::chrono::seconds(10));
  char byte;
  error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  // A close that leaves unread input behind can appear as a reset instead of an orderly end, so
  // both count. A byte received or a different error gives false.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST_F(CommandTest, BadConnectionsAreDroppedWhileOthersKeepWorking) {
  ProbeServer probe(false, 0ms);
  auto service = makeService(probe.url());
  server_->setService(service);
  Recorder recorder;
  CommandClient client(&recorder, {Command::Group, 3500});
  ASSERT_TRUE(client.connect().ok());
  // Takes the report sent at connect, which shows that the stream is up before the bad connections
  // begin.
  recorder.nextGroups();

  wire::Hello wrong;
  wrong.command = Command::SelectOutbound;
  wrong.groupTag = "selector";
  wrong.outboundTag = "s1";  // an all-zero secret
  EXPECT_TRUE(serverClosesAfter(wire::encodeHello(wrong)));
  // The first four characters, "GET ", read as a big-endian length of 1195725856, far above the
  // frame bound.
  EXPECT_TRUE(serverClosesAfter("GET / HTTP/1.1\r\n\r\n"));
  // A length of 3 followed by version 1, type Hello and a single payload byte, too little for the
  // secret. The explicit size 7 is needed because the text contains zero bytes, which would
  // otherwise end the string.
  EXPECT_TRUE(serverClosesAfter(std::string("\x00\x00\x00\x03\x01\x01\x00", 7)));
  // As a length this is 4294967295, which must be refused from the header alone.
  EXPECT_TRUE(serverClosesAfter(std::string("\xff\xff\xff\xff", 4)));
  // The right secret but a malformed request body.
  wire::Hello right = wrong;
  right.secret = *commandSecret();
  std::string broken = wire::encodeHello(right);
  // The command byte follows the 4-byte header, the version and type bytes and the secret.
  // Overwriting it leaves the lengths right, so decoding gets as far as the command check.
  broken[wire::kHeaderSize + 2 + kSecretSize] = 42;  // unknown command
  EXPECT_TRUE(serverClosesAfter(broken));
  // The refused frames asked for s1; the selection still being block shows that none of them took
  // effect.
  EXPECT_EQ(findGroup(service->instance().groups(), "selector")->selected, "block");

  // The stream and fresh requests still work.
  ASSERT_TRUE(selectOutbound("selector", "s1").ok());
  server_->setService(nullptr);
  for (int i = 0; i < 50; ++i) {
    if (recorder.nextGroups().empty()) break;
    ASSERT_LT(i, 49);
  }
  client.disconnect();
  EXPECT_EQ(recorder.events(), std::vector<std::string>{"connected"});
}

// Whether the server has closed a connection that sent nothing (no byte ever comes from it).
bool closedByServer(tcp::socket& socket) {
  // Without this, a read on a connection that is still open and silent would block the test.
  // Would-block therefore means open, and end of file or a reset means closed.
  socket.non_blocking(true);
  char byte;
  error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec != asio::error::would_block;
}

TEST_F(CommandTest, ConnectionsWithoutTheSecretAreFewAndShortLived) {
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(io).connect(
        {asio::ip::address_v4::loopback(), static_cast<uint16_t>(commandPort())});
  }
  // 64 may wait for their first frame; each newcomer beyond that drops the longest waiting. A
  // request from the program is a newcomer too, and is answered.
  auto status = urlTest("auto");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "service not ready");
  // Long enough for the closes to arrive, yet short of the one-second limit that would also end
  // the connections still expected to be open.
  std::this_thread::sleep_for(200ms);
  int oldestClosed = 0, newestOpen = 0;
  // 100 idle connections and the request make 101 newcomers; 101 - 64 = 37, so indexes 0 to 36 are
  // gone and the other 63 remain.
  for (int i = 0; i < 37; ++i) oldestClosed += closedByServer(idle[i]);
  for (int i = 37; i < 100; ++i) newestOpen += !closedByServer(idle[i]);
  EXPECT_EQ(oldestClosed, 37);
  EXPECT_EQ(newestOpen, 63);
  // None waits longer than a second.
  std::this_thread::sleep_for(1200ms);
  int closed = 0;
  for (auto& socket : idle) closed += closedByServer(socket);
  EXPECT_EQ(closed, 100);
}

// More connections than a limit of 256 descriptors allows: the bound on connections still to
// show the secret keeps the server within the limit, so it neither spins nor stops answering.
TEST_F(CommandTest, AFloodUnderALowLimitNeitherSpinsNorStopsTheServer) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process limit on descriptors to run into";
#else
  ProbeServer probe(false, 0ms);
  auto service = makeService(probe.url());
  server_->setService(service);
  {
    // The inner block ends the squeeze before the request below, which checks that the server
    // still answers afterwards.
    testing::DescriptorSqueeze squeeze(static_cast<uint16_t>(commandPort()), 400, 256);
    EXPECT_GT(squeeze.held(), 256);
    // An accept loop retrying without pause would use close to a full second of processor time in
    // this second, while an idle one uses almost none.
    EXPECT_LT(testing::cpuTimeDuring(1s), 300ms) << "the accept loop spins";
  }
  EXPECT_TRUE(selectOutbound("selector", "s2").ok());
  server_->setService(nullptr);
  service->close();
#endif
}

TEST(CommandClientTest, GivesUpAfterTenAttemptsAtTheStatedWaits) {
  TempDir dir;
  // A port nothing listens on: bind one, note it, close it.
  int port;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // after which connecting to that port is refused.
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    port = acceptor.local_endpoint().port();
  }
  SetupOptions options;
  options.workingPath = (dir.path() / "Working").string();
  options.commandPort = port;
  ASSERT_TRUE(setup(options).ok());
  std::vector<std::chrono::milliseconds> waits;
  // Records the waits instead of sleeping, which saves 100 + 150 + ... + 550 = 3250 ms.
  setClientRetrySleepForTest([&](std::chrono::milliseconds wait) { waits.push_back(wait); });
  Recorder recorder;
  CommandClient client(&recorder, {Command::Group, 3500});
  auto status = client.connect();
  // The hook refers to the local vector waits and is shared by the process, so it is removed
  // before an assertion can leave the test.
  setClientRetrySleepForTest(nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "dial command server: Connection refused");
  std::vector<std::chrono::milliseconds> expected;
  // Ten waits, not nine: the last failed attempt is followed by one too, of 100 + 50 × 9 = 550 ms.
  for (int i = 0; i < 10; ++i) expected.push_back(std::chrono::milliseconds(100 + 50 * i));
  EXPECT_EQ(waits, expected);
  EXPECT_TRUE(recorder.events().empty());
}

TEST(CommandWireTest, FramesRoundTrip) {
  // The fields differ from one another so that swapped ones would show. The negative uplink checks
  // the sign, and 2^40 needs more than 32 bits.
  StatusReport status{.memory = 1,
                      .goroutines = 2,
                      .connectionsIn = 3,
                      .connectionsOut = 4,
                      .trafficAvailable = true,
                      .uplink = -5,
                      .downlink = 6,
                      .uplinkTotal = int64_t(1) << 40,
                      .downlinkTotal = 8};
  std::string frame = wire::encodeStatus(status);
  auto length = wire::bodyLength(reinterpret_cast<const uint8_t*>(frame.data()), wire::kMaxFrame);
  ASSERT_TRUE(length.ok());
  // The length leaves out its own four bytes: here 2 + 53 = 55 for a frame of 59.
  ASSERT_EQ(*length, frame.size() - wire::kHeaderSize);
  auto body = wire::decodeBody(std::string_view(frame).substr(wire::kHeaderSize));
  ASSERT_TRUE(body.ok());
  auto decoded = wire::decodeStatus(body->payload);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, status);

  std::vector<OutboundGroup> groups = {
      {"auto", "urltest", false, "s1", true, {{"s1", "vmess", 1700000000, 120}, {"s2", "block"}}}};
  std::string gframe = wire::encodeGroups(groups);
  auto gbody = wire::decodeBody(std::string_view(gframe).substr(wire::kHeaderSize));
  ASSERT_TRUE(gbody.ok());
  auto gdecoded = wire::decodeGroups(gbody->payload);
  ASSERT_TRUE(gdecoded.ok());
  EXPECT_EQ(*gdecoded, groups);
  // One byte short is malformed, not a crash.
  auto cut =
      wire::decodeGroups(std::string_view(gbody->payload).substr(0, gbody->payload.size() - 1));
  // The missing byte belongs to the delay of the last item, so the failure arises inside the item
  // loop.
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "malformed groups frame");
}

}  // namespace
}  // namespace quillnet::engine
