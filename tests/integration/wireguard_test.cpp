// The "wireguard" outbound against wireguard-go in network namespaces.

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "engine/instance.h"
#include "engine/service.h"
#include "engine/test_support.h"
#include "engine/wireguard/outbound.h"
#include "enginebridge/service.h"
#include "tests/integration/capture.h"
#include "tests/integration/wireguard_peer.h"

namespace quillnet::engine::wireguard {
namespace {

using namespace std::chrono_literals;
using quillnet::testing::WireGuardPeerWorld;

// A plain UDP socket to the peer, for tunnels run outside an instance.
struct PeerTransport : engine::testing::UdpTransport {
  explicit PeerTransport(asio::io_context& io) : UdpTransport(io, asio::ip::address_v4::any()) {}
};

// GETs a path through the dialer; the body, or an error.
awaitable<Result<std::string>> httpGet(Dialer& dialer, std::string path) {
  const Destination to{WireGuardPeerWorld::kServer, uint16_t(WireGuardPeerWorld::kHttpPort)};
  auto stream = co_await dialer.dialTcp(to);
  if (!stream.ok()) co_return stream.error();
  // "Connection: close" matters: the read below goes on until the server ends the stream.
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, to.host);
  auto [wec, w] = co_await asio::async_write(**stream, asio::buffer(request), kUseAwaitable);
  if (wec) co_return errorf("write: {}", wec.message());
  std::string response;
  auto [rec, r] =
      co_await asio::async_read(**stream, asio::dynamic_buffer(response), kUseAwaitable);
  (*stream)->close();
  // Reading into a growing buffer stops only on an error, so end of file is the successful outcome
  // here. The status line is not examined: an unknown path yields an empty body, which callers
  // notice by its size.
  if (rec != asio::error::eof) co_return errorf("read: {}", rec.message());
  auto split = response.find("\r\n\r\n");
  if (split == std::string::npos) co_return Error("no header");
  co_return response.substr(split + 4);
}

// The same as a value that use_future can carry.
awaitable<std::optional<Result<std::string>>> fetch(Dialer& dialer, std::string path) {
  auto body = co_await httpGet(dialer, std::move(path));
  // The result is wrapped whether it holds a body or an error, so callers may call value() on the
  // optional and then test ok().
  co_return body;
}

// Mirrors the server's "/bytes" rule: byte 250 is 250, byte 251 is 0, byte 256 is 5. As 251 is not
// a power of two, a lost or repeated 256-byte block shifts the pattern and is noticed. A truncated
// or empty body passes, so the size needs its own check.
bool isPattern(const std::string& body) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (uint8_t(body[i]) != i % 251) return false;
  }
  return true;
}

class WireGuardPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = WireGuardPeerWorld::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The keys come first because the peer is set up with their public halves; the index of a key
    // also decides its tunnel address.
    for (auto& k : keys_) k = generatePrivateKey();
    world_ = std::make_unique<WireGuardPeerWorld>(std::vector<std::string>{
        keyToBase64(publicKey(keys_[0])), keyToBase64(publicKey(keys_[1]))});
    ASSERT_TRUE(world_->ok()) << world_->error();
  }
  // Brings the test thread back to its own namespace and frees the names, which the next test's
  // world will use again.
  void TearDown() override { world_.reset(); }

  std::string outbound(const std::string& tag, int key, const std::string& detour) {
    return fmt::format(
        R"({{"type": "wireguard", "tag": "{}", {} "tls_fragment": {{}},
            "local_address": ["100.96.0.{}/32"], "private_key": "{}", "server": "",
            "server_port": 0, "peer_public_key": "", "mtu": 1420,
            "peers": [{{"server": "{}", "server_port": {}, "public_key": "{}",
              "pre_shared_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
              "allowed_ips": ["0.0.0.0/0", "::/0"]}}]}})",
        tag, detour.empty() ? "" : fmt::format(R"("detour": "{}",)", detour), 2 + key,
        keyToBase64(keys_[key]), WireGuardPeerWorld::kEndpointHost,
        WireGuardPeerWorld::kEndpointPort, world_->publicKey());
  }

  // Runs the latency test of "probe" (whose only member is `member`) and a 3 MB download through
  // `member` inside a real instance.
  void checkInstance(const std::string& outbounds, const std::string& member) {
    engine::testing::TempDir dir;
    engine::testing::setupEngineForTest(dir.path());
    const std::string doc = fmt::format(
        R"({{"log": {{"level": "trace"}}, "outbounds": [{},
          {{"type": "urltest", "tag": "probe", "outbounds": ["{}"],
            "url": "http://{}:{}/delay"}}], "route": {{"final": "{}"}}}})",
        outbounds, member, WireGuardPeerWorld::kServer, WireGuardPeerWorld::kHttpPort, member);
    // Declared before the service, which holds a pointer to it, so it is destroyed after the
    // service.
    engine::testing::RecordingSink sink;
    auto service = enginebridge::NewServiceNoPI(doc, &sink);
    ASSERT_TRUE(service.ok()) << service.error().message();
    Instance& instance = (*service)->instance();
    ASSERT_TRUE((*service)->start().ok());
    ASSERT_TRUE(instance.urlTestGroupAndWait("probe").ok());
    // A missing entry means the latency test stored no result; the engine's log lines are then
    // printed to show why.
    auto h = instance.history().load(member);
    ASSERT_TRUE(h.has_value()) << fmt::format("{}", fmt::join(sink.lines(), "\n"));
    // The peer's HTTP server waits 200 ms before answering.
    EXPECT_GE(h->delay, 200);
    // The lower bound shows that the time includes the server's wait, so a real answer was
    // measured.
    EXPECT_LT(h->delay, 5000);
    auto body =
        asio::co_spawn(instance.context().io, fetch(*instance.outbound(member), "/bytes/3000000"),
                       asio::use_future)
            .get()
            .value();
    ASSERT_TRUE(body.ok()) << body.error().message();
    // Checked along with the pattern, which a shortened body would also satisfy.
    EXPECT_EQ(body->size(), 3000000u);
    EXPECT_TRUE(isPattern(*body));
    (*service)->close();
  }

  Key keys_[2];
  std::unique_ptr<WireGuardPeerWorld> world_;
};

TEST_F(WireGuardPeerTest, RequestAndLatencyThroughTheOutbound) {
  checkInstance(outbound("warp", 0, ""), "warp");
}

// WARP-in-WARP: one endpoint, two device keys; the inner tunnel's handshake and packets travel
// inside the outer tunnel to the same peer, and its datagrams are larger than the outer MTU.
TEST_F(WireGuardPeerTest, ChainedTunnelThroughPrimary) {
  // The inner tunnel uses key 1 and the outer key 0, because a WireGuard peer keeps one session
  // and one endpoint per key, and two tunnels on the same key would displace each other. "warp" is
  // listed before the "primary" it refers to.
  checkInstance(outbound("warp", 1, "primary") + "," + outbound("primary", 0, ""), "warp");
}

// WireGuard does not answer an initiation from an unknown key, so the failure has to come from the
// tunnel's own timers.
TEST_F(WireGuardPeerTest, WrongKeyFailsWithinTheHandshakeTimeOut) {
  asio::io_context io;
  PeerTransport transport(io);
  auto settings = readTunnelSettings(nlohmann::json::parse(outbound("warp", 0, "")));
  ASSERT_TRUE(settings.ok());
  settings->device.privateKey = generatePrivateKey();  // unknown to the peer
  // Retries every 200 ms and gives up after 1 s, which leaves ample room below the 3 s checked at
  // the end.
  settings->device.timers.rekeyTimeout = 200ms;
  settings->device.timers.rekeyAttemptTime = 1s;
  auto tunnel = Tunnel::create(io.get_executor(), *settings, transport);
  ASSERT_TRUE(tunnel.ok());
  auto started = std::chrono::steady_clock::now();
  // Spawned before the loop thread starts, since run() returns at once when there is no work.
  auto result = asio::co_spawn(io, fetch(**tunnel, "/delay"), asio::use_future);
  std::thread loop([&] { io.run(); });
  auto body = result.get().value();
  // Posted so that the tunnel is closed on the thread that runs it. Closing ends its pending work,
  // which lets run() return and the join finish.
  asio::post(io, [&] { (*tunnel)->close(); });
  loop.join();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), "handshake with 198.18.0.2:51820 timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// A transfer that outlives the key lifetime keeps flowing; a datagram received twice is dropped.
TEST_F(WireGuardPeerTest, TransferOutlivesRekeyAndReplayIsDropped) {
  asio::io_context io;
  PeerTransport transport(io);
  auto settings = readTunnelSettings(nlohmann::json::parse(outbound("warp", 0, "")));
  ASSERT_TRUE(settings.ok());
  // The "/slow/3" transfer takes at least 3 s, so a key lifetime of 1 s forces a new handshake
  // while data is flowing.
  settings->device.timers.rekeyAfterTime = 1s;
  auto tunnel = Tunnel::create(io.get_executor(), *settings, transport);
  ASSERT_TRUE(tunnel.ok());
  auto result = asio::co_spawn(io, fetch(**tunnel, "/slow/3"), asio::use_future);
  std::thread loop([&] { io.run(); });
  auto body = result.get().value();
  std::promise<DeviceStats> stats;
  // Replay, count and close share one handler on the loop's thread, so no other handler runs
  // between them and the counters are read before the tunnel closes.
  asio::post(io, [&] {
    Device& device = (*tunnel)->device();
    device.replayLastDatagram();
    stats.set_value(device.stats());
    (*tunnel)->close();
  });
  auto s = stats.get_future().get();
  loop.join();
  ASSERT_TRUE(body.ok()) << body.error().message();
  // 3 s at 20 steps a second is 60 chunks, 983040 bytes in all.
  EXPECT_EQ(body->size(), 16384u * 60);
  // The first handshake and at least one renewal.
  EXPECT_GE(s.handshakesCompleted, 2u);
  // Exactly one: the deliberate replay is counted, and the transfer itself added none.
  EXPECT_EQ(s.droppedReplayed, 1u);
}

// "reserved" on the wire, captured in the client's namespace: every datagram the engine sends to
// the peer carries the bytes after its type. wireguard-go wants them zero: with 1, 2, 3 it drops
// the handshake; with zeros the tunnel carries a transfer.
TEST_F(WireGuardPeerTest, ReservedBytesInEveryDatagramOnTheWire) {
  struct Case {
    std::array<uint8_t, 3> reserved;
    bool carries;
    std::set<uint8_t> types;  // of the messages sent: 1 handshake initiation, 4 data
  };
  for (const Case& c : {Case{{1, 2, 3}, false, {1}}, Case{{0, 0, 0}, true, {1, 4}}}) {
    SCOPED_TRACE(c.carries ? "zeros" : "1, 2, 3");
    engine::testing::TempDir dir;
    // Started before the tunnel exists so that the first initiation is caught; tcpdump runs in the
    // client's namespace because this thread has entered it.
    quillnet::testing::Capture capture(
        dir.path(), "any", fmt::format("udp port {}", WireGuardPeerWorld::kEndpointPort));
    ASSERT_TRUE(capture.listening()) << capture.log();
    auto o = nlohmann::json::parse(outbound("warp", 0, ""));
    o["reserved"] = c.reserved;
    auto settings = readTunnelSettings(o);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    // Short timers let the case without an answer end in about a second.
    settings->device.timers.rekeyTimeout = 200ms;
    settings->device.timers.rekeyAttemptTime = 1s;
    asio::io_context io;
    PeerTransport transport(io);
    auto tunnel = Tunnel::create(io.get_executor(), *settings, transport);
    ASSERT_TRUE(tunnel.ok());
    auto result = asio::co_spawn(io, fetch(**tunnel, "/bytes/200000"), asio::use_future);
    std::thread loop([&] { io.run(); });
    auto body = result.get().value();
    asio::post(io, [&] { (*tunnel)->close(); });
    loop.join();
    if (c.carries) {
      ASSERT_TRUE(body.ok()) << body.error().message();
      EXPECT_EQ(body->size(), 200000u);
    } else {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error().message(), "handshake with 198.18.0.2:51820 timed out");
    }
    // A set, so repeated initiations count once: the refused case sends several messages but
    // yields just {1}.
    std::set<uint8_t> types;
    for (const auto& p : capture.stop()) {
      // The filter matches both directions; replies come from the endpoint's port instead of going
      // to it, and are passed over here. That is why type 2, the handshake response, is not
      // expected.
      if (p.dstPort != WireGuardPeerWorld::kEndpointPort) continue;
      ASSERT_GE(p.payload.size(), 4u);
      types.insert(uint8_t(p.payload[0]));
      // Byte 0 is the type and bytes 1 to 3 are the reserved ones. The expected string is built
      // from iterators because zero bytes would end a C string early.
      EXPECT_EQ(p.payload.substr(1, 3), std::string(c.reserved.begin(), c.reserved.end()))
          << "a message of type " << int(uint8_t(p.payload[0]));
    }
    // Without a completed handshake no data message may go out, so type 4 appears only in the case
    // with zeros.
    EXPECT_EQ(types, c.types);
  }
}

}  // namespace
}  // namespace quillnet::engine::wireguard
