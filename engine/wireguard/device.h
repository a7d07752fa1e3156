#pragma once

// One WireGuard interface in user space: its peers, their handshakes, sessions, timers and the
// transport of IP packets. Runs on one executor (the instance's loop); nothing here is
// thread-safe.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/asio.h"
#include "engine/instance.h"
#include "engine/wireguard/noise.h"

namespace quillnet::engine::wireguard {

using Clock = std::chrono::steady_clock;

// The protocol's timers; tests shorten them.
struct Timers {
  std::chrono::milliseconds rekeyAfterTime{std::chrono::seconds(120)};
  std::chrono::milliseconds rejectAfterTime{std::chrono::seconds(180)};
  std::chrono::milliseconds rekeyAttemptTime{std::chrono::seconds(90)};
  std::chrono::milliseconds rekeyTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds keepaliveTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds cookieLifetime{std::chrono::seconds(120)};
  uint64_t rekeyAfterMessages = uint64_t(1) << 60;
};

// An address prefix ("10.0.0.0/8", "::/0").
struct Prefix {
  asio::ip::address address;
  unsigned length = 0;
  bool contains(const asio::ip::address& a) const;
  std::string str() const;
};
// Errors: "invalid prefix: <text>". A bare address is a host prefix.
Result<Prefix> parsePrefix(std::string_view text);

struct PeerConfig {
  Key publicKey{}, preSharedKey{};
  Destination endpoint;
  std::vector<Prefix> allowedIps;
  // Written into bytes 1 to 3 of every message sent to the peer, after its MACs (some servers
  // tell their clients apart by them). Where any peer has them, the bytes of received messages
  // are not checked, as such a server stamps its own.
  std::array<uint8_t, 3> reserved{};
};

struct DeviceConfig {
  Key privateKey{};
  std::vector<PeerConfig> peers;
  uint32_t mtu = 1420;
  Timers timers;
};

// Counters for tests and logs.
struct DeviceStats {
  uint64_t handshakesCompleted = 0, handshakesAnswered = 0, cookiesReceived = 0;
  uint64_t packetsSent = 0, packetsReceived = 0, keepalivesSent = 0;
  uint64_t droppedReplayed = 0, droppedNotAllowed = 0, droppedInvalid = 0;
};

class Device {
 public:
  // Receives each decrypted IP packet whose source the sending peer is allowed to use.
  using Receiver = std::function<void(std::span<const uint8_t> packet)>;

  // `transport` opens the UDP path to the peers (directly or through a detour); it must outlive
  // the device. Errors: invalid keys.
  static Result<std::unique_ptr<Device>> create(asio::any_io_executor executor, DeviceConfig config,
                                                Dialer& transport);
  ~Device();

  void setReceiver(Receiver receiver) { receiver_ = std::move(receiver); }
  // Opens the transport and starts receiving (a peer that only answers needs nothing else).
  awaitable<Status> open() { co_return co_await ensureOpen(); }
  // Sends one IP packet to the peer whose allowed IPs hold its destination; queued while that
  // peer's handshake runs. False when no peer takes the destination.
  bool send(std::vector<uint8_t> packet);
  // Waits until the peer that takes `to` has a session, starting a handshake when needed.
  // Errors: "no peer for <addr>", "handshake with <endpoint> timed out", transport errors.
  awaitable<Status> connect(const asio::ip::address& to, std::chrono::milliseconds timeout);
  // Stops the timers and the transport; pending connects fail. Idempotent.
  void close();

  const DeviceStats& stats() const { return stats_; }
  uint32_t mtu() const { return config_.mtu; }
  // Tests: the transport datagram last received from a peer is handled once more. Handshake
  // messages are left out: a rekey's response may arrive after the last data.
  void replayLastDatagram();

 private:
  struct Session;
  struct Peer;
  Device(asio::any_io_executor executor, DeviceConfig config, Dialer& transport);

  Peer* peerFor(const asio::ip::address& to);
  awaitable<Status> ensureOpen();
  awaitable<void> receiveLoop(std::shared_ptr<PacketConn> conn);
  awaitable<void> timerLoop();
  awaitable<void> sendLoop();
  void tick();
  void startHandshake(Peer& peer);
  void sendInitiation(Peer& peer);
  void transmit(Peer& peer, std::vector<uint8_t> datagram);
  void sendData(Peer& peer, Session& session, std::span<const uint8_t> packet);
  void flushQueue(Peer& peer);
  void handleDatagram(std::span<uint8_t> datagram, const Destination& from);
  void handleInitiation(std::span<uint8_t> msg, const Destination& from);
  void handleResponse(std::span<uint8_t> msg, const Destination& from);
  Peer* receiverOf(uint32_t index);
  void handleCookie(std::span<uint8_t> msg);
  void handleTransport(std::span<uint8_t> msg, const Destination& from);
  void installSession(Peer& peer, const SessionKeys& keys, bool confirmed);
  void dropSession(std::unique_ptr<Session>& session);
  void wakeWaiters(Peer& peer);
  uint32_t newIndex(Peer* peer);

  asio::any_io_executor executor_;
  DeviceConfig config_;
  Dialer& transport_;
  LocalIdentity local_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unordered_map<uint32_t, Peer*> indices_;
  Receiver receiver_;
  std::shared_ptr<PacketConn> conn_;
  bool opening_ = false, closed_ = false, sending_ = false;
  bool peersStampReserved_ = false;  // some peer has reserved bytes: received ones go unchecked
  std::optional<Status> openError_;
  std::vector<std::shared_ptr<asio::steady_timer>> openWaiters_;
  std::deque<std::pair<std::vector<uint8_t>, Destination>> outgoing_;
  asio::steady_timer ticker_;
  std::vector<uint8_t> lastDatagram_;
  Destination lastFrom_;
  DeviceStats stats_;
  // Coroutines of this device hold it alive through this token; close() waits for nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillnet::engine::wireguard
