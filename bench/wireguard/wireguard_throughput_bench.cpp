// TCP download throughput through our WireGuard outbound to a wireguard-go peer, side by side
// with the same download through a second wireguard-go on the client side (curl over its
// interface). Needs root; run: wireguard_throughput_bench [megabytes]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "engine/wireguard/outbound.h"
#include "tests/integration/wireguard_peer.h"

using namespace quillnet::engine;
using namespace quillnet::engine::wireguard;
using quillnet::testing::WireGuardPeerWorld;

namespace {

// Times one download twice in sequence, first through the in-process Tunnel and then by curl over
// a wireguard-go interface, and prints both rates and their ratio. The peer world gets both public
// keys up front, so either client can talk to it. UdpTransport supplies the tunnel's outer UDP
// sockets, while download runs as a coroutine on one loop thread and hands its byte count to main
// through a future. That loop is closed and joined before the reference run starts, so the two
// transfers never compete.
class UdpTransport final : public Dialer {
 public:
  explicit UdpTransport(asio::io_context& io) : io_(io) {}
  awaitable<quillnet::Result<StreamPtr>> dialTcp(const Destination&) override {
    co_return quillnet::Error("no tcp");
  }
  awaitable<quillnet::Result<PacketConnPtr>> listenPacket(const Destination&) override {
    // Port 0 lets the system pick a free local port. The socket is IPv4, so sendTo needs IPv4
    // targets.
    udp::socket socket(io_, udp::endpoint(udp::v4(), 0));
    // Requests 4 MiB so that bursts can queue in the kernel while the single loop thread is busy;
    // the system may grant less.
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    co_return PacketConnPtr(std::make_unique<Conn>(std::move(socket)));
  }

 private:
  struct Conn final : PacketConn {
    explicit Conn(udp::socket s) : socket(std::move(s)) {}
    awaitable<quillnet::Result<std::size_t>> receiveFrom(asio::mutable_buffer b,
                                                         Destination& from) override {
      udp::endpoint peer;
      auto [ec, n] = co_await socket.async_receive_from(b, peer, kUseAwaitable);
      if (ec) co_return quillnet::Error(ec.message());
      // Written only after a successful receive; on an error the caller's value stays as it was.
      from = Destination{peer.address().to_string(), peer.port()};
      co_return n;
    }
    awaitable<quillnet::Status> sendTo(asio::const_buffer b, const Destination& to) override {
      // The host must be a literal IP address: make_address resolves no names and throws on
      // anything else.
      const udp::endpoint target(asio::ip::make_address(to.host), to.port);
      auto [ec, n] = co_await socket.async_send_to(b, target, kUseAwaitable);
      if (ec) co_return quillnet::Error(ec.message());
      co_return quillnet::Status();
    }
    void close() override {
      error_code ignored;
      socket.close(ignored);
    }
    udp::socket socket;
  };
  // Held by reference, so the io_context must outlive the transport.
  asio::io_context& io_;
};

// Bytes received by a GET of /bytes/N through the tunnel.
awaitable<size_t> download(Tunnel& tunnel, size_t n) {
  const Destination to{WireGuardPeerWorld::kServer, uint16_t(WireGuardPeerWorld::kHttpPort)};
  auto stream = co_await tunnel.dialTcp(to);
  if (!stream.ok()) {
    std::fprintf(stderr, "dial: %s\n", stream.error().message().c_str());
    co_return 0;
  }
  // "Connection: close" asks the server to end the stream after the body, which is what stops the
  // read loop below.
  const std::string request =
      fmt::format("GET /bytes/{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", n, to.host);
  co_await asio::async_write(**stream, asio::buffer(request), kUseAwaitable);
  std::vector<char> buffer(1 << 16);
  size_t total = 0;
  for (;;) {
    auto [ec, got] = co_await (*stream)->async_read_some(asio::buffer(buffer), kUseAwaitable);
    // Added before the error check so bytes delivered along with an error still count. End of
    // stream and a real failure both leave the loop, so a broken transfer returns a partial total.
    total += got;
    if (ec) break;
  }
  co_return total;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
  if (auto why = WireGuardPeerWorld::unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  Key ours = generatePrivateKey(), theirs = generatePrivateKey();
  WireGuardPeerWorld world({keyToBase64(publicKey(ours)), keyToBase64(publicKey(theirs))});
  if (!world.ok()) {
    std::fprintf(stderr, "world: %s\n", world.error().c_str());
    return 1;
  }
  // The argument counts binary megabytes but the rates divide by 1e6: 100 becomes 104857600 bytes,
  // which in one second prints as 104.9 MB/s.
  const size_t bytes = megabytes << 20;

  // Ours.
  asio::io_context io;
  UdpTransport transport(io);
  TunnelSettings settings;
  settings.localAddresses.push_back(*parsePrefix("100.96.0.2/32"));
  settings.device.privateKey = ours;
  PeerConfig peer;
  peer.publicKey = *parseKey(world.publicKey());
  peer.endpoint =
      Destination{WireGuardPeerWorld::kEndpointHost, uint16_t(WireGuardPeerWorld::kEndpointPort)};
  peer.allowedIps.push_back(*parsePrefix("0.0.0.0/0"));
  settings.device.peers.push_back(peer);
  auto tunnel = Tunnel::create(io.get_executor(), settings, transport);
  // Started before the loop thread exists, so the measured time includes the dial as well as the
  // transfer.
  auto start = std::chrono::steady_clock::now();
  auto done = asio::co_spawn(io, download(**tunnel, bytes), asio::use_future);
  std::thread loop([&] { io.run(); });
  size_t got = done.get();
  double oursSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Posted so that close runs on the loop thread rather than racing with it. Anything the tunnel
  // still had pending would keep run() from returning, and the join would hang.
  asio::post(io, [&] { (*tunnel)->close(); });
  loop.join();

  // wireguard-go on both ends: a second device in the client namespace, curl over it.
  std::string keyFile = "/tmp/qnwg-bench-" + std::to_string(getpid()) + ".key";
  // The temporary stream closes at the end of this statement, so the key is on disk before wg
  // reads it.
  std::ofstream(keyFile) << keyToBase64(theirs) << "\n";
  auto wg = WireGuardPeerWorld::spawnCommand({"wireguard-go", "-f", "wgb"});
  // The interface appears some time after the process starts, so poll for up to 100 x 50 ms, about
  // 5 s. On a timeout the setup below fails and the reference run is skipped.
  for (int i = 0; i < 100 && !WireGuardPeerWorld::runCommand({"ip", "link", "show", "wgb"}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The chain stops at the first failure, and its order matters: the route can only be added once
  // the link is up.
  bool ready =
      WireGuardPeerWorld::runCommand({"wg", "set", "wgb", "private-key", keyFile, "peer",
                                      world.publicKey(), "endpoint",
                                      fmt::format("{}:{}", WireGuardPeerWorld::kEndpointHost,
                                                  WireGuardPeerWorld::kEndpointPort),
                                      "allowed-ips", "100.96.0.1/32"}) &&
      WireGuardPeerWorld::runCommand({"ip", "addr", "add", "100.96.0.3/32", "dev", "wgb"}) &&
      WireGuardPeerWorld::runCommand({"ip", "link", "set", "wgb", "mtu", "1420", "up"}) &&
      WireGuardPeerWorld::runCommand({"ip", "route", "add", "100.96.0.1/32", "dev", "wgb"});
  std::string speed;
  auto refStart = std::chrono::steady_clock::now();
  // Despite its name, speed receives the body byte count that curl prints, not a rate.
  bool curlOk = ready && WireGuardPeerWorld::runCommand(
                             {"curl", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                              fmt::format("http://{}:{}/bytes/{}", WireGuardPeerWorld::kServer,
                                          WireGuardPeerWorld::kHttpPort, bytes)},
                             &speed);
  // With nothing but newlines, or no output, npos + 1 wraps to 0 and the whole string is erased.
  speed.erase(speed.find_last_not_of('\n') + 1);
  double refSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - refStart).count();
  wg.reset();
  unlink(keyFile.c_str());

  double oursRate = double(got) / oursSeconds / 1e6;
  std::printf("ours:          %zu bytes in %.2f s = %.1f MB/s\n", got, oursSeconds, oursRate);
  if (!curlOk) {
    std::printf("wireguard-go: reference run failed\n");
    return got == bytes ? 0 : 1;
  }
  double refRate = std::stod(speed) / refSeconds / 1e6;
  std::printf("wireguard-go:  %s bytes in %.2f s = %.1f MB/s\n", speed.c_str(), refSeconds,
              refRate);
  // Above 1 means our tunnel was faster; 50 against 100 MB/s gives 0.50.
  std::printf("ratio:         %.2f\n", oursRate / refRate);
  return got == bytes ? 0 : 1;
}
