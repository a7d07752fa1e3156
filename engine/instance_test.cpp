/*
 * Runs real engine instances inside the test process against local probe servers and checks what
 * can be seen from outside: latency results, certificate trust, remembered selections, byte counts
 * and behaviour at the descriptor limit. The service tests follow one path: prepare the engine
 * setup in a temporary directory, create a service from a JSON document, start it, then inspect
 * its instance. The setup is read while the instance is built, so it has to come before the
 * service is created. The small helpers build the documents, wait for results and speak SOCKS5 as
 * a client.
 */
#include "engine/instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "common/descriptors.h"
#include "engine/command.h"
#include "engine/service.h"
#include "engine/test_support.h"
#include "engine/transport/tls.h"
#include "enginebridge/service.h"

#ifndef _WIN32
#include <sys/resource.h>

// Present when UBSan checks dynamic types.
extern "C" void __ubsan_handle_dynamic_type_cache_miss() __attribute__((weak));
// A weak symbol that nothing defines has a null address, so the descriptor test can tell at run
// time whether this check is linked in. The functions are not called.
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort() __attribute__((weak));
#endif

namespace quillnet::engine {
namespace {

using namespace std::chrono_literals;
using testing::ProbeServer;
using testing::RecordingSink;
using testing::TempDir;

// The latency-only document's shape: three servers that reach the probe directly and one that
// is blocked, in the "auto" group.
std::string latencyDocument(const std::string& probeUrl) {
  // The literal is split in two so that the probe server's URL, whose port is known only at run
  // time, can be spliced in.
  return R"({"log": {"level": "trace"},
    "dns": {"servers": [{"tag": "dns-direct", "address": "8.8.8.8", "detour": "direct"}]},
    "outbounds": [
      {"type": "block", "tag": "block"}, {"type": "direct", "tag": "direct"},
      {"type": "dns", "tag": "dns-out"},
      {"type": "direct", "tag": "s1"}, {"type": "direct", "tag": "s2"},
      {"type": "direct", "tag": "s3"}, {"type": "block", "tag": "s4"},
      {"type": "urltest", "tag": "auto", "outbounds": ["s1", "s2", "s3", "s4"], "url": ")" +
         probeUrl + R"("}],
    "route": {"final": "block", "auto_detect_interface": true}})";
}

// Waits until the history store holds a result for every tag, or a failure for the rest.
void waitForResults(Instance& instance, const std::vector<std::string>& tags) {
  // Polls for about 5 s (500 rounds of 10 ms). A failed test stores no result, so callers list
  // only members expected to succeed. FAIL() returns from this helper only; the calling test
  // carries on.
  for (int i = 0; i < 500; ++i) {
    bool all = true;
    for (const auto& tag : tags) all = all && instance.history().load(tag).has_value();
    if (all) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "latency results did not arrive";
}

// The parameter says whether the probe server speaks TLS.
class LatencyTest : public ::testing::TestWithParam<bool> {};

TEST_P(LatencyTest, MembersAreTestedAgainstTheProbe) {
  TempDir dir;
  testing::setupEngineForTest(dir.path());
  ProbeServer probe(/*tls=*/GetParam(), 150ms);
  RecordingSink sink;
  auto service = enginebridge::NewServiceNoPI(latencyDocument(probe.url()), &sink);
  ASSERT_TRUE(service.ok()) << service.error().message();
  Instance& instance = (*service)->instance();
  ASSERT_TRUE((*service)->start().ok());

  // The start test: every reachable member once, each delay at least the probe's delay.
  waitForResults(instance, {"s1", "s2", "s3"});
  // The engine's log reaches the sink; only the blocked member failed.
  std::vector<std::string> failures;
  // This relies on the blocked member's failure being logged before the three results arrive, each
  // of which takes at least the probe's 150 ms. The text after the last colon is the reason
  // build() gives to "block" outbounds.
  for (const auto& line : sink.lines()) {
    if (line.find("failed") != std::string::npos) failures.push_back(line);
  }
  EXPECT_EQ(failures, std::vector<std::string>{"outbound/s4: url test failed: blocked"});
  for (const char* tag : {"s1", "s2", "s3"}) {
    auto h = instance.history().load(tag);
    ASSERT_TRUE(h.has_value()) << tag;
    EXPECT_GE(h->delay, 150) << tag;
    EXPECT_LT(h->delay, 5000) << tag;
  }
  EXPECT_FALSE(instance.history().load("s4").has_value());

  // A requested test runs every member again.
  ASSERT_TRUE(instance.urlTestGroupAndWait("auto").ok());
  // Three reachable members times two runs, the one at start and the requested one, make 6. The
  // blocked member does not get as far as the server.
  EXPECT_EQ(probe.requests(), 6);
  auto groups = instance.groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].tag, "auto");
  ASSERT_EQ(groups[0].items.size(), 4u);
  EXPECT_EQ(groups[0].items[3].tag, "s4");
  // "s4" has no history entry, so its item keeps a delay of 0.
  EXPECT_EQ(groups[0].items[3].urlTestDelay, 0);
  EXPECT_GE(groups[0].items[0].urlTestDelay, 150);
  EXPECT_NE(groups[0].selected, "s4");
  (*service)->close();
}

INSTANTIATE_TEST_SUITE_P(Engine, LatencyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// The service is created without a log sink here, so the outcome is read from the history alone.
TEST(LatencyTest, UntrustedCertificateFailsTheTest) {
  TempDir dir;
  SetupOptions options;
  options.workingPath = (dir.path() / "Working").string();
  ASSERT_TRUE(setup(options).ok());  // no test CA trusted
  ProbeServer probe(/*tls=*/true, 0ms);
  auto service = EngineService::create(latencyDocument(probe.url()), nullptr);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE((*service)->start().ok());
  // The status says that the run finished, not that any member passed, so it is ok even though
  // every handshake fails.
  ASSERT_TRUE((*service)->instance().urlTestGroupAndWait("auto").ok());
  for (const char* tag : {"s1", "s2", "s3", "s4"}) {
    EXPECT_FALSE((*service)->instance().history().load(tag).has_value()) << tag;
  }
  // The client gives up during the handshake, so no HTTP request is sent.
  EXPECT_EQ(probe.requests(), 0);
}

// The client and the socket are taken by value, so the coroutine's frame keeps them alive across
// the handshake. out is a reference and has to outlive io.run(). It stays empty if the coroutine
// does not finish, which the caller can tell apart from a failed handshake.
awaitable<void> handshakeInto(std::shared_ptr<proxy::TlsClient> client, tcp::socket socket,
                              std::optional<Result<StreamPtr>>& out) {
  out = co_await client->handshake(std::make_unique<TcpStream>(std::move(socket)));
}

// Without an extra CA, the system's roots decide: for the probes (and the resolver's DNS over
// HTTPS, which shares their TLS set-up) and for the TLS transport of proxy outbounds.
TEST(TrustTest, TheSystemRootsAreTrustedWithoutAnExtraCa) {
  TempDir dir;
  SetupOptions options;
  options.workingPath = (dir.path() / "Working").string();
  ASSERT_TRUE(setup(options).ok());  // no extra CA
  // Has to be in place before the service is created, because build() loads the system roots into
  // the probe context at that point.
  testing::SystemRootForTest root(testing::testCa().caFile);
  ProbeServer probe(/*tls=*/true, 0ms);

  auto service = EngineService::create(latencyDocument(probe.url()), nullptr);
  ASSERT_TRUE(service.ok()) << service.error().message();
  ASSERT_TRUE((*service)->start().ok());
  ASSERT_TRUE((*service)->instance().urlTestGroupAndWait("auto").ok());
  for (const char* tag : {"s1", "s2", "s3"}) {
    EXPECT_TRUE((*service)->instance().history().load(tag).has_value()) << tag;
  }
  (*service)->close();

  // The second half checks the proxy TLS client by itself, without an engine: only "enabled" is
  // set, so no CA of its own is named.
  nlohmann::json fields = {{"enabled", true}};
  std::string unsupported;
  auto client = proxy::TlsClient::create(FieldReader(&fields, "tls"), "127.0.0.1", unsupported);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), probe.port()});
  std::optional<Result<StreamPtr>> stream;
  asio::co_spawn(io, handshakeInto(client, std::move(socket), stream), asio::detached);
  // Runs the handshake on this thread and returns when the coroutine is done, as nothing else is
  // queued on this context.
  io.run();
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(stream->ok()) << stream->error().message();
}

// The default is "block", so every member list passed in has to contain it, or build() rejects the
// document.
std::string selectorDocument(const std::string& members) {
  return R"({"outbounds": [{"type": "block", "tag": "block"}, {"type": "direct", "tag": "a"},
    {"type": "direct", "tag": "b"},
    {"type": "selector", "tag": "selector", "outbounds": [)" +
         members + R"(], "default": "block", "interrupt_exist_connections": true}]})";
}

// Three services run one after another over the same working directory; the scopes destroy each
// before the next one is created, so only the cache file links them.
TEST(SelectorTest, SelectionIsRememberedAndResumed) {
  TempDir dir;
  testing::setupEngineForTest(dir.path());
  {
    auto first = EngineService::create(selectorDocument(R"("a", "b", "block")"), nullptr);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE((*first)->start().ok());
    EXPECT_EQ((*first)->instance().groups()[0].selected, "block");
    ASSERT_TRUE((*first)->instance().selectOutbound("selector", "b").ok());
    // A failed selection must not disturb the current one: the next service still resumes "b".
    auto missing = (*first)->instance().selectOutbound("selector", "zz");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "outbound not found in group selector: zz");
    (*first)->close();
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Working" / "cache.db"));
  {
    auto second = EngineService::create(selectorDocument(R"("a", "b", "block")"), nullptr);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE((*second)->start().ok());
    EXPECT_EQ((*second)->instance().groups()[0].selected, "b");
  }
  {
    // The remembered member is gone: the default stands.
    auto third = EngineService::create(selectorDocument(R"("a", "block")"), nullptr);
    ASSERT_TRUE(third.ok());
    ASSERT_TRUE((*third)->start().ok());
    EXPECT_EQ((*third)->instance().groups()[0].selected, "block");
  }
}

// A SOCKS5 CONNECT through the "mixed" inbound; returns the reply of one HTTP request.
std::string fetchThroughSocks(uint16_t socksPort, uint16_t targetPort, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), socksPort});
  uint8_t hello[] = {5, 1, 0};
  // Offers a single method, 0, which means no authentication.
  asio::write(socket, asio::buffer(hello));
  uint8_t choice[2];
  asio::read(socket, asio::buffer(choice));
  uint8_t connect[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(targetPort >> 8), uint8_t(targetPort)};
  asio::write(socket, asio::buffer(connect));
  uint8_t reply[10];
  // Waits for exactly 10 bytes, the length of a reply that carries an IPv4 address: 4 bytes of
  // header, 4 of address and 2 of port.
  asio::read(socket, asio::buffer(reply));
  if (reply[1] != 0) return "socks error " + std::to_string(reply[1]);
  asio::write(socket, asio::buffer(request));
  std::string answer;
  error_code ec;
  // Reads until the other side closes the connection. The error code takes up the end of file,
  // which would otherwise be thrown.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST(TrafficTest, EveryRelayedByteIsCounted) {
  TempDir dir;
  testing::setupEngineForTest(dir.path());
  ProbeServer target(/*tls=*/false, 0ms);
  auto service = EngineService::create(
      R"({"inbounds": {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0},
          "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
          "route": {"rules": [{"port": 9, "outbound": "block"}], "final": "direct"}})",
      nullptr);
  ASSERT_TRUE(service.ok()) << service.error().message();
  ASSERT_TRUE((*service)->start().ok());
  // The document asks for port 0, so the system picks a free port, known only after start().
  uint16_t port = (*service)->instance().inboundPort("mixed-in");
  ASSERT_NE(port, 0);
  std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  std::string answer = fetchThroughSocks(port, target.port(), request);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
  EXPECT_EQ(target.requests(), 1);
  // The rule sends port 9 to "block": the dial fails with a SOCKS error.
  EXPECT_EQ(fetchThroughSocks(port, 9, request), "socks error 5");
  (*service)->close();
  // Read after close(), when the loop thread has been joined and the totals are final. Only
  // relayed bytes count: uplink is the 27 bytes of the request, without the SOCKS exchange, and
  // the refused connection to port 9 adds nothing.
  const auto& traffic = (*service)->instance().traffic();
  EXPECT_EQ(traffic.uplinkTotal.load(), int64_t(request.size()));
  EXPECT_EQ(traffic.downlinkTotal.load(), int64_t(answer.size()));
}

TEST(DescriptorTest, TheSoftLimitIsRaisedToTheHardLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process limit on descriptors to run into";
#else
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers the soft limit so that there is something to raise; min() keeps it within the hard
  // limit, as setrlimit() requires.
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(raiseOpenFileLimit(), saved.rlim_max);
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // The limit applies to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &saved);
#endif
}

// A shortage lasts until something is released, so accepting again at once would fail again and
// spin. The other errors here concern one connection or a refusal, and waiting would not help.
TEST(DescriptorTest, OnlyRunningOutOfDescriptorsOrMemoryPausesAccepting) {
  struct Case {
    error_code error;
    bool pause;
  };
  namespace e = asio::error;
  std::vector<Case> cases = {{e::no_descriptors, true},
                             {e::no_buffer_space, true},
                             {e::no_memory, true},
                             {e::connection_aborted, false},
                             {e::no_permission, false}};
#ifndef _WIN32
  // The system's table is full: only POSIX says so apart from the process's own limit.
  cases.push_back({error_code(ENFILE, boost::system::system_category()), true});
  // A protocol error belongs to the one connection being accepted, so the loop goes on to the
  // next.
  cases.push_back({error_code(EPROTO, boost::system::system_category()), false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(acceptShouldPause(c.error), c.pause);
  }
}

TEST(DescriptorTest, MixedInboundPausesAtTheLimitAndServesAfter) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process limit on descriptors to run into";
#else
  // UBSan's dynamic type check probes memory through a pipe; at the descriptor limit the probe
  // fails and a valid object is reported as broken. The TSan and plain builds run this test.
  if (&__ubsan_handle_dynamic_type_cache_miss || &__ubsan_handle_dynamic_type_cache_miss_abort) {
    GTEST_SKIP() << "UBSan's type check cannot run out of descriptors";
  }
  TempDir dir;
  testing::setupEngineForTest(dir.path());
  ProbeServer target(/*tls=*/false, 0ms);
  auto service = EngineService::create(
      R"({"inbounds": {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0},
          "outbounds": [{"type": "direct", "tag": "direct"}]})",
      nullptr);
  ASSERT_TRUE(service.ok()) << service.error().message();
  ASSERT_TRUE((*service)->start().ok());
  uint16_t port = (*service)->instance().inboundPort("mixed-in");
  {
    // The inner scope ends the squeeze before the fetch below, which needs descriptors in this
    // same process.
    testing::DescriptorSqueeze squeeze(port, 400, 0);
    // Guards the test itself: with too few descriptors held, the limit might not have been reached
    // and the next check would prove nothing.
    EXPECT_GT(squeeze.held(), 256);
    // A loop that retried a failing accept without pausing would use close to the full second of
    // processor time; 300 ms leaves room for the other threads.
    EXPECT_LT(testing::cpuTimeDuring(1s), 300ms) << "the accept loop spins";
  }
  // The inbound has to recover without a restart: the same listener serves a normal request once
  // descriptors are free again.
  std::string answer = fetchThroughSocks(port, target.port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
  (*service)->close();
#endif
}

}  // namespace
}  // namespace quillnet::engine
