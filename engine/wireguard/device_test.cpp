/*
 * Runs pairs of devices against each other over loopback UDP and checks the handshake, data
 * delivery, replay and source filtering, reserved bytes, a failed handshake and rekeying. A
 * fixture makes the keys and devices and drives one io_context; each test body is a coroutine on
 * it that opens b, lets a connect, exchanges packets and closes both. Received payloads and
 * counters are compared after the loop has ended, so nothing else is running by then. One
 * transport variant also keeps the raw datagrams for inspection.
 */
#include "engine/wireguard/device.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "engine/test_support.h"

namespace quillnet::engine::wireguard {
namespace {

using namespace std::chrono_literals;

// Bound before the device opens it, so that the other side knows the port.
struct LoopbackTransport : engine::testing::UdpTransport {
  explicit LoopbackTransport(asio::io_context& io)
      : UdpTransport(io, asio::ip::address_v4::loopback()) {}
};

// Keeps a copy of every datagram the device sends.
struct RecordingTransport : LoopbackTransport {
  using LoopbackTransport::LoopbackTransport;
  // Opens the loopback socket first and wraps it, so the device talks to the wrapper without
  // knowing it. A failed open is passed on unwrapped.
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination& to) override {
    auto conn = co_await LoopbackTransport::listenPacket(to);
    if (!conn.ok()) co_return conn;
    co_return PacketConnPtr(std::make_unique<Recording>(std::move(*conn), sent));
  }
  // Holds a reference to the transport's list, not a list of its own. The transport must therefore
  // outlive the connection, and the datagrams stay readable after the device has closed it.
  struct Recording : PacketConn {
    Recording(PacketConnPtr inner, std::vector<std::vector<uint8_t>>& sent)
        : inner(std::move(inner)), sent(sent) {}
    awaitable<Result<std::size_t>> receiveFrom(asio::mutable_buffer buffer,
                                               Destination& from) override {
      co_return co_await inner->receiveFrom(buffer, from);
    }
    awaitable<Status> sendTo(asio::const_buffer buffer, const Destination& to) override {
      auto* data = static_cast<const uint8_t*>(buffer.data());
      // Copied before the send is awaited, so a datagram is on record even if sending it fails.
      sent.emplace_back(data, data + buffer.size());
      co_return co_await inner->sendTo(buffer, to);
    }
    void close() override { inner->close(); }
    PacketConnPtr inner;
    std::vector<std::vector<uint8_t>>& sent;
  };
  std::vector<std::vector<uint8_t>> sent;
};

// A minimal IPv4 packet (protocol 253, for experiments) with a payload.
std::vector<uint8_t> ipPacket(const char* src, const char* dst, const std::string& payload) {
  std::vector<uint8_t> p(20 + payload.size());
  // Version 4 with a header of five 32-bit words, 20 bytes in all. The header checksum in bytes 10
  // and 11 stays zero.
  p[0] = 0x45;
  // Total length in network byte order: the payload "hello" gives 25, stored as 0 and 25.
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 253;
  auto s = asio::ip::make_address_v4(src).to_bytes(), d = asio::ip::make_address_v4(dst).to_bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// Two devices on loopback: "a" (192.0.2.1) dials "b" (192.0.2.2). Tunnel addresses never leave
// the process.
class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    keyA_ = generatePrivateKey();
    keyB_ = generatePrivateKey();
    // Shortened so that retries and the end of an attempt fall well inside the 2 s and 5 s that
    // the tests pass to connect().
    timers_.rekeyTimeout = 100ms;
    timers_.rekeyAttemptTime = 600ms;
  }

  // Both keys are private ones; the peer's public half is derived here. The timers are copied into
  // the config, so a test that changes timers_ must do so before calling this.
  std::unique_ptr<Device> make(const Key& own, const Key& peer, LoopbackTransport& transport,
                               uint16_t peerPort, const char* allowed,
                               std::array<uint8_t, 3> reserved = {}) {
    DeviceConfig config;
    config.privateKey = own;
    config.timers = timers_;
    PeerConfig p;
    p.publicKey = publicKey(peer);
    p.endpoint = Destination{"127.0.0.1", peerPort};
    p.allowedIps.push_back(*parsePrefix(allowed));
    p.reserved = reserved;
    config.peers.push_back(p);
    auto device = Device::create(io_.get_executor(), config, transport);
    EXPECT_TRUE(device.ok());
    return std::move(*device);
  }

  // Runs a coroutine on the loop until it finishes.
  template <typename F>
  void run(F body) {
    // io_.run() returns once no work is left, so a body has to close its devices or their pending
    // receives and timers would keep the loop going. restart() allows another run, and get()
    // rethrows an exception that left the body.
    auto done = asio::co_spawn(io_, body(), asio::use_future);
    io_.run();
    io_.restart();
    done.get();
  }

  asio::io_context io_;
  Key keyA_, keyB_;
  Timers timers_;
};

TEST_F(DevicePair, HandshakeDataReplayAndAllowedIps) {
  LoopbackTransport ta(io_), tb(io_);
  auto a = make(keyA_, keyB_, ta, tb.port(), "192.0.2.2/32");
  // Port 1 is not where a listens. Replies reach a because b sends to the address that a's
  // datagrams came from.
  auto b = make(keyB_, keyA_, tb, 1, "192.0.2.1/32");
  std::vector<std::string> atA, atB;
  // The first 20 bytes are the IP header built by ipPacket(); what remains is the payload text.
  a->setReceiver([&](std::span<const uint8_t> p) { atA.emplace_back(p.begin() + 20, p.end()); });
  b->setReceiver([&](std::span<const uint8_t> p) { atB.emplace_back(p.begin() + 20, p.end()); });
  run([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await b->open()).ok());
    auto status = co_await a->connect(asio::ip::make_address("192.0.2.2"), 2s);
    EXPECT_TRUE(status.ok()) << status.error().message();
    EXPECT_TRUE(a->send(ipPacket("192.0.2.1", "192.0.2.2", "hello")));
    EXPECT_FALSE(a->send(ipPacket("192.0.2.1", "198.51.100.1", "nobody takes this")));
    asio::steady_timer t(io_, 200ms);
    co_await t.async_wait(kUseAwaitable);
    // b answered: the session was confirmed by the first packet.
    EXPECT_TRUE(b->send(ipPacket("192.0.2.2", "192.0.2.1", "world")));
    // b may not speak for 192.0.2.99: a drops it.
    EXPECT_TRUE(b->send(ipPacket("192.0.2.99", "192.0.2.1", "spoofed")));
    t.expires_after(200ms);
    co_await t.async_wait(kUseAwaitable);
    // The same datagram again is refused by the replay window.
    a->replayLastDatagram();
    // Both devices are closed inside the coroutine, after the replay has been handled, so the
    // counters below are final.
    a->close();
    b->close();
  });
  EXPECT_EQ(atB, std::vector<std::string>{"hello"});
  EXPECT_EQ(atA, std::vector<std::string>{"world"});
  EXPECT_EQ(a->stats().handshakesCompleted, 1u);
  EXPECT_EQ(b->stats().handshakesAnswered, 1u);
  // One for the packet with the foreign source address. The replayed datagram is counted under
  // droppedReplayed and does not raise this number.
  EXPECT_EQ(a->stats().droppedNotAllowed, 1u);
  EXPECT_EQ(a->stats().droppedReplayed, 1u);
}

// Each side stamps its own reserved bytes into every message it sends (handshake, data,
// keepalive), and takes the other's messages whatever their bytes there say.
TEST_F(DevicePair, ReservedBytesInEveryMessageSent) {
  RecordingTransport ta(io_), tb(io_);
  auto a = make(keyA_, keyB_, ta, tb.port(), "192.0.2.2/32", {1, 2, 3});
  // The two sides use different values, including a zero and bytes above 0x7f, so a mix-up of the
  // two configs or of byte order would show.
  auto b = make(keyB_, keyA_, tb, 1, "192.0.2.1/32", {0xfe, 0, 0x80});
  std::vector<std::string> atA, atB;
  a->setReceiver([&](std::span<const uint8_t> p) { atA.emplace_back(p.begin() + 20, p.end()); });
  b->setReceiver([&](std::span<const uint8_t> p) { atB.emplace_back(p.begin() + 20, p.end()); });
  run([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await b->open()).ok());
    auto status = co_await a->connect(asio::ip::make_address("192.0.2.2"), 2s);
    EXPECT_TRUE(status.ok()) << status.error().message();
    EXPECT_TRUE(a->send(ipPacket("192.0.2.1", "192.0.2.2", "hello")));
    asio::steady_timer t(io_, 200ms);
    co_await t.async_wait(kUseAwaitable);
    EXPECT_TRUE(b->send(ipPacket("192.0.2.2", "192.0.2.1", "world")));
    t.expires_after(200ms);
    co_await t.async_wait(kUseAwaitable);
    a->close();
    b->close();
  });
  EXPECT_EQ(atB, std::vector<std::string>{"hello"});
  EXPECT_EQ(atA, std::vector<std::string>{"world"});
  // a: initiation and data; b: response, data and the keepalive that confirms the session.
  std::set<uint8_t> typesA, typesB;
  // Byte 0 is the message type: 1 for an initiation, 2 for a response, 4 for transport data. The
  // sets collect which types went out, while the loop checks bytes 1 to 3 of each datagram.
  for (const auto& d : ta.sent) {
    typesA.insert(d[0]);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 1, d.begin() + 4), (std::vector<uint8_t>{1, 2, 3}));
  }
  for (const auto& d : tb.sent) {
    typesB.insert(d[0]);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 1, d.begin() + 4),
              (std::vector<uint8_t>{0xfe, 0, 0x80}));
  }
  EXPECT_EQ(typesA, (std::set<uint8_t>{1, 4}));
  EXPECT_EQ(typesB, (std::set<uint8_t>{2, 4}));
  // The stamped bytes did not make either side count a message of the other as invalid.
  EXPECT_EQ(a->stats().droppedInvalid + b->stats().droppedInvalid, 0u);
}

TEST_F(DevicePair, WrongPeerKeyTimesOut) {
  LoopbackTransport ta(io_), tb(io_);
  const uint16_t portB = tb.port();
  // a expects the public half of a random key at b's port, so the initiation it sends is not one
  // that b's real key can open. b stays silent and a runs into its timeout.
  auto a = make(keyA_, generatePrivateKey(), ta, portB, "192.0.2.2/32");
  auto b = make(keyB_, keyA_, tb, 1, "192.0.2.1/32");
  run([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await b->open()).ok());
    auto status = co_await a->connect(asio::ip::make_address("192.0.2.2"), 5s);
    EXPECT_FALSE(status.ok());
    if (!status.ok()) {
      EXPECT_EQ(status.error().message(),
                fmt::format("handshake with 127.0.0.1:{} timed out", portB));
    }
    // This failure comes from the lookup of the destination, before a handshake, hence the
    // different message.
    auto none = co_await a->connect(asio::ip::make_address("198.51.100.1"), 5s);
    EXPECT_FALSE(none.ok());
    if (!none.ok()) {
      EXPECT_EQ(none.error().message(), "no peer for 198.51.100.1");
    }
    a->close();
    b->close();
  });
  EXPECT_EQ(b->stats().handshakesAnswered, 0u);
  EXPECT_EQ(a->stats().handshakesCompleted, 0u);
}

TEST_F(DevicePair, RekeysWhileDataFlows) {
  // Must precede make(), which copies the timers into each device.
  timers_.rekeyAfterTime = 150ms;
  LoopbackTransport ta(io_), tb(io_);
  auto a = make(keyA_, keyB_, ta, tb.port(), "192.0.2.2/32");
  auto b = make(keyB_, keyA_, tb, 1, "192.0.2.1/32");
  int received = 0;
  b->setReceiver([&](std::span<const uint8_t>) { ++received; });
  run([&]() -> awaitable<void> {
    EXPECT_TRUE((co_await b->open()).ok());
    EXPECT_TRUE((co_await a->connect(asio::ip::make_address("192.0.2.2"), 2s)).ok());
    asio::steady_timer t(io_);
    for (int i = 0; i < 50; ++i) {
      a->send(ipPacket("192.0.2.1", "192.0.2.2", "x"));
      // Spaces the packets about 10 ms apart so that they span several key lifetimes, and gives
      // the last one time to arrive before the devices close.
      t.expires_after(10ms);
      co_await t.async_wait(kUseAwaitable);
    }
    a->close();
    b->close();
  });
  // About 500 ms of traffic with a key lifetime of 150 ms: several handshakes, nothing lost on
  // loopback.
  EXPECT_GE(a->stats().handshakesCompleted, 3u);
  // Each packet counts once, so the change from one session to the next neither loses nor doubles
  // any.
  EXPECT_EQ(received, 50);
}

}  // namespace
}  // namespace quillnet::engine::wireguard
