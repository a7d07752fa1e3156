/*
 * Carries IP packets over encrypted sessions with a set of peers that share one datagram
 * connection. An outgoing packet is routed to a peer by destination, then sealed with that peer's
 * current session or queued while a handshake runs. Incoming datagrams are dispatched by type:
 * handshake messages install sessions, and transport messages are decrypted, checked and given to
 * the receiver callback. A periodic tick retries handshakes, sends keepalives and drops old keys.
 * indices_ maps the receiver indices we hand out to peers, so an entry must go when its handshake
 * or session does. Nothing here takes a lock, so calls must not overlap.
 */
#include "engine/wireguard/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "engine/wireguard/replay.h"

namespace quillnet::engine::wireguard {

// ---- prefixes ----

bool Prefix::contains(const asio::ip::address& a) const {
  // Families never mix: ::/0 does not match an IPv4 address.
  if (a.is_v4() != address.is_v4()) return false;
  auto bytesOf = [](const asio::ip::address& x) {
    // IPv4 fills the first 4 of 16 bytes, so one loop serves both families; a length of at most 32
    // ends before the zero tail.
    std::array<uint8_t, 16> out{};
    if (x.is_v4()) {
      auto b = x.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
    } else {
      out = x.to_v6().to_bytes();
    }
    return out;
  };
  auto mine = bytesOf(address), theirs = bytesOf(a);
  unsigned bits = length;
  // A length of 0 skips the loop and matches the whole family.
  for (size_t i = 0; bits > 0; ++i) {
    unsigned take = std::min(bits, 8u);
    // Keeps the top take bits of the byte. For a /15 the second byte has take = 7, and 0xff00 >> 7
    // cut to 8 bits is 0xfe, so 18 and 19 compare equal.
    uint8_t mask = static_cast<uint8_t>(0xff00 >> take);
    if ((mine[i] & mask) != (theirs[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::string Prefix::str() const { return fmt::format("{}/{}", address.to_string(), length); }

Result<Prefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  error_code ec;
  Prefix p;
  // Without a slash, find returns npos and substr takes the whole text. Host bits are kept as
  // written, since contains masks both sides.
  p.address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return errorf("invalid prefix: {}", text);
  unsigned max = p.address.is_v4() ? 32 : 128;
  p.length = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), p.length);
    // from_chars stops at the first non-digit, so the end check is what refuses "24x"; an empty
    // length after the slash fails through err.
    if (err != std::errc() || end != digits.data() + digits.size() || p.length > max) {
      return errorf("invalid prefix: {}", text);
    }
  }
  return p;
}

// ---- state ----

struct Device::Session {
  explicit Session(const SessionKeys& k)
      : keys(k), sender(k.send), opener(k.receive), created(Clock::now()) {}
  SessionKeys keys;
  Aead sender, opener;
  // Next nonce for sender. It must not repeat under one key, so it starts at zero with each new
  // session and only grows.
  uint64_t sendCounter = 0;
  ReplayWindow replay;
  Clock::time_point created;
};

// Everything kept for one configured peer. Device creates these in create and does not remove
// them, so raw Peer pointers in indices_ and in coroutines hold for the Device's lifetime.
struct Device::Peer {
  PeerConfig config;
  RemoteIdentity remote;
  Destination endpoint;
  // We send with current. previous still opens packets that were under way during a rekey. next is
  // a session we answered as responder, unused for sending until the initiator's first packet
  // arrives on it.
  std::unique_ptr<Session> current, previous, next;
  // Handshake in flight (initiator).
  std::optional<InitiatorState> pending;
  // Stays true across retries: attemptStarted limits the whole attempt, lastInitiation spaces the
  // single messages.
  bool handshaking = false;
  Clock::time_point attemptStarted, lastInitiation;
  // mac1 of the last handshake message sent to this peer; a cookie reply opens only against it.
  Mac lastMac1{};
  std::optional<Mac> cookie;
  Clock::time_point cookieTime;
  Timestamp lastTimestamp{};  // newest initiation accepted from this peer
  std::deque<std::vector<uint8_t>> queue;
  Clock::time_point lastDataSent, lastReceived;
  // Set when data arrives and cleared by anything we send, so a keepalive goes out only if we had
  // nothing else to say.
  std::optional<Clock::time_point> keepaliveDue;
  // Timers used as events: connect sleeps on one, and cancelling it wakes the call early.
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  std::string failure;  // why the last handshake attempt ended without a session
};

namespace {

constexpr size_t kMaxQueued = 1024;
constexpr size_t kMaxOutgoing = 4096;
// Stops 8192 short of the largest 64-bit value, leaving room before the nonce counter could wrap.
constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);

}  // namespace

Result<std::unique_ptr<Device>> Device::create(asio::any_io_executor executor, DeviceConfig config,
                                               Dialer& transport) {
  // ensureOpen takes the endpoint of the first peer, so there must be one.
  if (config.peers.empty()) return Error("no peers");
  std::unique_ptr<Device> device(new Device(std::move(executor), std::move(config), transport));
  // Reads the device's own copy, because config has been moved from.
  for (const auto& pc : device->config_.peers) {
    auto remote = RemoteIdentity::from(device->local_, pc.publicKey, pc.preSharedKey);
    if (!remote.ok()) return remote.error();
    auto peer = std::make_unique<Peer>();
    peer->config = pc;
    peer->remote = *remote;
    peer->endpoint = pc.endpoint;
    device->peers_.push_back(std::move(peer));
  }
  return device;
}

// local_ is built from config_, not from the moved parameter, so config_ must stay declared before
// local_ in the class.
Device::Device(asio::any_io_executor executor, DeviceConfig config, Dialer& transport)
    : executor_(executor),
      config_(std::move(config)),
      transport_(transport),
      local_(LocalIdentity::from(config_.privateKey)),
      ticker_(executor) {
  for (const auto& peer : config_.peers) {
    // One peer with non-zero reserved bytes is enough to make handleDatagram clear them on all
    // incoming datagrams.
    if (peer.reserved != std::array<uint8_t, 3>{}) peersStampReserved_ = true;
  }
}

Device::~Device() { close(); }

void Device::close() {
  // The destructor calls this too, so a second call must do nothing.
  if (closed_) return;
  closed_ = true;
  *alive_ = false;
  ticker_.cancel();
  if (conn_) conn_->close();
  for (auto& w : openWaiters_) w->cancel();
  for (auto& peer : peers_) {
    peer->failure = "tunnel closed";
    wakeWaiters(*peer);
  }
}

Device::Peer* Device::peerFor(const asio::ip::address& to) {
  Peer* best = nullptr;
  unsigned bestLength = 0;
  for (auto& peer : peers_) {
    for (const auto& prefix : peer->config.allowedIps) {
      if (prefix.contains(to) && (!best || prefix.length > bestLength)) {
        best = peer.get();
        bestLength = prefix.length;
      }
    }
  }
  return best;
}

awaitable<Status> Device::ensureOpen() {
  if (closed_) co_return Error("tunnel closed");
  if (conn_) co_return Status();
  if (opening_) {
    auto waiter = std::make_shared<asio::steady_timer>(executor_, Clock::time_point::max());
    openWaiters_.push_back(waiter);
    co_await waiter->async_wait(kUseAwaitable);
    if (conn_) co_return Status();
    co_return openError_.value_or(Status(Error("tunnel closed")));
  }
  opening_ = true;
  auto alive = alive_;
  // A copy, since a peer's endpoint can change while this coroutine is suspended.
  const Destination first = peers_.front()->endpoint;
  auto opened = co_await transport_.listenPacket(first);
  // The Device may have been destroyed during the wait, so this test comes before any member is
  // touched.
  if (!*alive) co_return Error("tunnel closed");
  opening_ = false;
  if (!opened.ok()) {
    openError_ = Status(wrapError("open transport", opened.error()));
  } else {
    openError_.reset();
    conn_ = std::shared_ptr<PacketConn>(std::move(*opened));
    asio::co_spawn(executor_, receiveLoop(conn_), asio::detached);
    ticker_.expires_at(Clock::time_point::min());
    asio::co_spawn(executor_, timerLoop(), asio::detached);
  }
  // Wakes the other callers only once conn_ or openError_ holds the outcome they will read.
  for (auto& w : openWaiters_) w->cancel();
  openWaiters_.clear();
  if (conn_) co_return Status();
  co_return *openError_;
}

// Succeeds once the peer that routes this address has a current session younger than
// rejectAfterTime. The timeout covers the handshake wait, not the opening of the transport.
awaitable<Status> Device::connect(const asio::ip::address& to, std::chrono::milliseconds timeout) {
  Peer* peer = peerFor(to);
  if (!peer) co_return errorf("no peer for {}", to.to_string());
  auto alive = alive_;
  auto opened = co_await ensureOpen();
  if (!opened.ok()) co_return opened;
  if (!*alive) co_return Error("tunnel closed");
  auto usable = [&] {
    return peer->current && Clock::now() - peer->current->created < config_.timers.rejectAfterTime;
  };
  if (usable()) co_return Status();
  // Does nothing when an initiation went out recently, so parallel connects share one handshake.
  startHandshake(*peer);
  auto waiter = std::make_shared<asio::steady_timer>(executor_, timeout);
  peer->waiters.push_back(waiter);
  auto [ec] = co_await waiter->async_wait(kUseAwaitable);
  if (!*alive) co_return Error("tunnel closed");
  // After a timeout the timer is still listed and must be removed; after a wake-up the list is
  // already cleared and this does nothing.
  std::erase(peer->waiters, waiter);
  if (usable()) co_return Status();
  // No error means the timer ran out by itself; an error means wakeWaiters cancelled it, and then
  // failure says why.
  if (!ec || peer->failure.empty()) {
    co_return errorf("handshake with {} timed out", peer->endpoint.str());
  }
  co_return Error(peer->failure);
}

// Carries no result itself: connect reads the session and failure after waking, so set those
// before calling.
void Device::wakeWaiters(Peer& peer) {
  for (auto& w : peer.waiters) w->cancel();
  peer.waiters.clear();
}

// Returns a random non-zero index already registered for the peer; emplace refuses a duplicate and
// the loop draws again. The caller must erase it if no session comes of it.
uint32_t Device::newIndex(Peer* peer) {
  for (;;) {
    uint32_t index;
    randomBytes(reinterpret_cast<uint8_t*>(&index), sizeof index);
    if (index != 0 && indices_.emplace(index, peer).second) return index;
  }
}

// ---- sending ----

bool Device::send(std::vector<uint8_t> packet) {
  // True means sealed or queued, not delivered. False means closed, not a complete IP header, or
  // no peer for the destination.
  if (closed_ || packet.empty()) return false;
  asio::ip::address dst;
  // The version is the upper half of the first byte, so 0x45 gives 4. The destination starts at
  // byte 16 in IPv4 and at byte 24 in IPv6.
  if ((packet[0] >> 4) == 4 && packet.size() >= 20) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &packet[16], 4);
    dst = asio::ip::address_v4(b);
  } else if ((packet[0] >> 4) == 6 && packet.size() >= 40) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &packet[24], 16);
    dst = asio::ip::address_v6(b);
  } else {
    return false;
  }
  Peer* peer = peerFor(dst);
  if (!peer) return false;
  auto now = Clock::now();
  Session* s = peer->current.get();
  if (conn_ && s && now - s->created < config_.timers.rejectAfterTime &&
      s->sendCounter < kRejectAfterMessages) {
    sendData(*peer, *s, packet);
    // Renews ahead of expiry while the old session still carries traffic. Only the initiator does
    // so, which keeps both ends from starting at once.
    if (s->keys.initiator && (now - s->created >= config_.timers.rekeyAfterTime ||
                              s->sendCounter >= config_.timers.rekeyAfterMessages)) {
      startHandshake(*peer);
    }
    return true;
  }
  // A full queue loses its oldest packet, so the newest survive.
  if (peer->queue.size() >= kMaxQueued) peer->queue.pop_front();
  peer->queue.push_back(std::move(packet));
  if (!conn_) {
    auto alive = alive_;
    // The lambda takes parameters instead of captures: they are copied into the coroutine frame,
    // while the closure itself is gone once this statement ends.
    asio::co_spawn(
        executor_,
        [](Device* self, Peer* peer, std::shared_ptr<bool> alive) -> awaitable<void> {
          auto status = co_await self->ensureOpen();
          if (*alive && status.ok()) self->startHandshake(*peer);
        }(this, peer, alive),
        asio::detached);
  } else {
    startHandshake(*peer);
  }
  return true;
}

// Seals one packet and hands it to transmit; an empty packet is a keepalive.
void Device::sendData(Peer& peer, Session& s, std::span<const uint8_t> packet) {
  size_t padded = packet.size();
  // Rounds up to 16 without passing the MTU: 100 becomes 112, and with an MTU of 1420, 1415
  // becomes 1420 rather than 1424. The next line keeps a packet above the MTU at its full size, or
  // the copy below would overrun the buffer. The receiver cuts the zero padding by the inner IP
  // length.
  if (padded % 16 != 0) padded = std::min<size_t>(padded + 16 - padded % 16, config_.mtu);
  padded = std::max(padded, packet.size());
  std::vector<uint8_t> out(kTransportHeader + padded + kAeadTag);
  out[0] = kTransport;
  writeLe32(&out[4], s.keys.remoteIndex);
  uint64_t counter = s.sendCounter++;
  writeLe64(&out[8], counter);
  if (!packet.empty()) std::memcpy(&out[kTransportHeader], packet.data(), packet.size());
  // Encrypts in place; the output adds the tag behind the padded data.
  s.sender.seal(counter, Bytes(&out[kTransportHeader], padded), {}, &out[kTransportHeader]);
  auto now = Clock::now();
  // Keepalives do not count as data, or tick would take the silence that rightly follows them for
  // a lost session.
  if (!packet.empty()) {
    peer.lastDataSent = now;
    ++stats_.packetsSent;
  }
  peer.keepaliveDue.reset();
  transmit(peer, std::move(out));
}

void Device::transmit(Peer& peer, std::vector<uint8_t> datagram) {
  if (!conn_) return;
  // Stamped last, because the MACs are computed while these three bytes are zero.
  std::copy(peer.config.reserved.begin(), peer.config.reserved.end(), datagram.begin() + 1);
  if (outgoing_.size() >= kMaxOutgoing) return;  // the path is stalled; dropping is what UDP does
  outgoing_.emplace_back(std::move(datagram), peer.endpoint);
  // A single loop drains the queue, which keeps datagrams in order.
  if (!sending_) {
    sending_ = true;
    asio::co_spawn(executor_, sendLoop(), asio::detached);
  }
}

awaitable<void> Device::sendLoop() {
  auto alive = alive_;
  auto conn = conn_;
  // Also ends when conn_ has been replaced; the code after the loop then starts a new one on the
  // new connection for what is left.
  while (*alive && !outgoing_.empty() && conn == conn_) {
    auto item = std::move(outgoing_.front());
    outgoing_.pop_front();
    auto status = co_await conn->sendTo(asio::buffer(item.first), item.second);
    if (!*alive) co_return;
    (void)status;  // lost datagrams are recovered by the protocols above
  }
  sending_ = false;
  if (*alive && !outgoing_.empty() && conn_) {
    sending_ = true;
    asio::co_spawn(executor_, sendLoop(), asio::detached);
  }
}

// May be called freely. During an attempt it sends again only after rekeyTimeout, and it leaves
// attemptStarted alone so that repeated calls cannot stretch the attempt.
void Device::startHandshake(Peer& peer) {
  auto now = Clock::now();
  if (peer.handshaking) {
    if (now - peer.lastInitiation < config_.timers.rekeyTimeout) return;
  } else {
    peer.handshaking = true;
    peer.attemptStarted = now;
    peer.failure.clear();
  }
  sendInitiation(peer);
}

void Device::sendInitiation(Peer& peer) {
  // A retry uses a fresh index, so a late answer to the earlier initiation no longer finds a peer.
  if (peer.pending) indices_.erase(peer.pending->localIndex);
  InitiatorState state;
  auto msg = createInitiation(local_, peer.remote, newIndex(&peer), tai64nNow(), state);
  std::optional<Mac> cookie;
  auto now = Clock::now();
  if (peer.cookie && now - peer.cookieTime < config_.timers.cookieLifetime) cookie = peer.cookie;
  peer.lastMac1 = stampMacs(msg, peer.remote.mac1Key, cookie);
  peer.pending = state;
  peer.lastInitiation = now;
  transmit(peer, std::vector<uint8_t>(msg.begin(), msg.end()));
}

void Device::flushQueue(Peer& peer) {
  while (!peer.queue.empty() && peer.current) {
    auto packet = std::move(peer.queue.front());
    peer.queue.pop_front();
    sendData(peer, *peer.current, packet);
  }
}

// ---- timers ----

awaitable<void> Device::timerLoop() {
  auto alive = alive_;
  // A tenth of the shortest timer, held between 10 and 500 ms: a shortest timer of 1 s gives 100
  // ms, one of 50 ms gives 10 ms.
  auto period = std::clamp(std::min({config_.timers.rekeyTimeout, config_.timers.keepaliveTimeout,
                                     config_.timers.rekeyAfterTime}) /
                               10,
                           std::chrono::milliseconds(10), std::chrono::milliseconds(500));
  while (*alive) {
    ticker_.expires_after(period);
    co_await ticker_.async_wait(kUseAwaitable);
    if (!*alive) co_return;
    tick();
  }
}

void Device::tick() {
  auto now = Clock::now();
  const auto& t = config_.timers;
  for (auto& p : peers_) {
    Peer& peer = *p;
    if (peer.handshaking) {
      if (now - peer.attemptStarted >= t.rekeyAttemptTime) {
        // Give up until new traffic asks again; what waited is lost, as on a real interface.
        peer.handshaking = false;
        // Must come before the reset, which forgets the index.
        if (peer.pending) indices_.erase(peer.pending->localIndex);
        peer.pending.reset();
        peer.queue.clear();
        peer.failure = fmt::format("handshake with {} timed out", peer.endpoint.str());
        wakeWaiters(peer);
      } else if (now - peer.lastInitiation >= t.rekeyTimeout) {
        sendInitiation(peer);
      }
    }
    if (peer.current) {
      // Data went out but nothing came back: the peer may have lost the session.
      if (peer.lastDataSent > peer.lastReceived &&
          now - peer.lastDataSent >= t.keepaliveTimeout + t.rekeyTimeout) {
        // Disarms the check until new data goes out; otherwise it would fire again on the
        // following ticks.
        peer.lastDataSent = peer.lastReceived;
        startHandshake(peer);
      }
      if (peer.keepaliveDue && now >= *peer.keepaliveDue &&
          now - peer.current->created < t.rejectAfterTime) {
        sendData(peer, *peer.current, {});
        ++stats_.keepalivesSent;
      }
      // Past this age no slot is worth keeping, so all keys are wiped from the peer: with a
      // rejectAfterTime of 180 s, after 540 s.
      if (now - peer.current->created >= 3 * t.rejectAfterTime) {
        dropSession(peer.current);
        dropSession(peer.previous);
        dropSession(peer.next);
      }
    }
  }
}

// Empties a slot together with its index entry; an empty slot is fine. Overwriting a slot without
// this would leave the index behind.
void Device::dropSession(std::unique_ptr<Session>& session) {
  if (!session) return;
  indices_.erase(session->keys.localIndex);
  session.reset();
}

// confirmed is true for the initiator, whose session is usable at once. The responder's session
// waits in next until handleTransport opens a packet with it.
void Device::installSession(Peer& peer, const SessionKeys& keys, bool confirmed) {
  auto session = std::make_unique<Session>(keys);
  if (confirmed) {
    dropSession(peer.previous);
    peer.previous = std::move(peer.current);
    peer.current = std::move(session);
    dropSession(peer.next);
  } else {
    dropSession(peer.next);
    peer.next = std::move(session);
  }
}

// ---- receiving ----

awaitable<void> Device::receiveLoop(std::shared_ptr<PacketConn> conn) {
  auto alive = alive_;
  std::vector<uint8_t> buffer(65536);
  while (*alive) {
    Destination from;
    auto n = co_await conn->receiveFrom(asio::buffer(buffer), from);
    if (!*alive) co_return;
    if (!n.ok()) {
      // The path is gone (a closed detour, a dead socket): the next packet opens a new one.
      if (conn_ == conn) conn_.reset();
      co_return;
    }
    // Kept before handling, because handleTransport decrypts over the buffer.
    if (*n > 0 && buffer[0] == kTransport) {
      lastDatagram_.assign(buffer.begin(), buffer.begin() + *n);
      lastFrom_ = from;
    }
    handleDatagram(std::span<uint8_t>(buffer.data(), *n), from);
  }
}

void Device::replayLastDatagram() {
  if (lastDatagram_.empty()) return;
  // Works on a copy so that the stored datagram stays sealed and can be replayed again.
  auto copy = lastDatagram_;
  handleDatagram(copy, lastFrom_);
}

void Device::handleDatagram(std::span<uint8_t> d, const Destination& from) {
  // The MACs were made over zero bytes there.
  if (peersStampReserved_ && d.size() >= 4) std::fill(d.begin() + 1, d.begin() + 4, 0);
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) {
    ++stats_.droppedInvalid;
    return;
  }
  switch (d[0]) {
    case kInitiation:
      return handleInitiation(d, from);
    case kResponse:
      return handleResponse(d, from);
    case kCookieReply:
      return handleCookie(d);
    case kTransport:
      return handleTransport(d, from);
    default:
      ++stats_.droppedInvalid;
  }
}

void Device::handleInitiation(std::span<uint8_t> msg, const Destination& from) {
  // mac1 is a cheap hash check, done before the costly key exchange in consumeInitiation.
  if (msg.size() != kInitiationSize || !checkMac1(msg, local_.mac1Key)) {
    ++stats_.droppedInvalid;
    return;
  }
  auto in = consumeInitiation(local_, msg);
  if (!in.ok()) {
    ++stats_.droppedInvalid;
    return;
  }
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [&](const auto& p) { return p->remote.publicKey == in->remoteStatic; });
  // An unknown key, or a replayed initiation (its timestamp is not newer than the last one).
  if (it == peers_.end() ||
      std::memcmp(in->timestamp.data(), (*it)->lastTimestamp.data(), in->timestamp.size()) <= 0) {
    ++stats_.droppedInvalid;
    return;
  }
  Peer& peer = **it;
  uint32_t index = newIndex(&peer);
  auto answer = createResponse(local_, peer.remote, *in, index);
  if (!answer.ok()) {
    // newIndex has already registered the index, so a failed answer must take it back.
    indices_.erase(index);
    ++stats_.droppedInvalid;
    return;
  }
  // Updated only once an answer exists, so a refused initiation changes neither the timestamp nor
  // the endpoint.
  peer.lastTimestamp = in->timestamp;
  peer.endpoint = from;
  auto& [response, keys] = *answer;
  std::optional<Mac> cookie;
  if (peer.cookie && Clock::now() - peer.cookieTime < config_.timers.cookieLifetime) {
    cookie = peer.cookie;
  }
  peer.lastMac1 = stampMacs(response, peer.remote.mac1Key, cookie);
  installSession(peer, keys, false);
  ++stats_.handshakesAnswered;
  transmit(peer, std::vector<uint8_t>(response.begin(), response.end()));
}

// The peer that handed out the receiver index a message names; a message for no known index
// counts as invalid.
Device::Peer* Device::receiverOf(uint32_t index) {
  auto it = indices_.find(index);
  if (it != indices_.end()) return it->second;
  ++stats_.droppedInvalid;
  return nullptr;
}

void Device::handleResponse(std::span<uint8_t> msg, const Destination& from) {
  if (msg.size() != kResponseSize || !checkMac1(msg, local_.mac1Key)) {
    ++stats_.droppedInvalid;
    return;
  }
  uint32_t index = readLe32(&msg[8]);
  Peer* receiver = receiverOf(index);
  if (!receiver) return;
  // The index may belong to an established session rather than to the handshake in flight.
  if (!receiver->pending || receiver->pending->localIndex != index) {
    ++stats_.droppedInvalid;
    return;
  }
  Peer& peer = *receiver;
  auto keys = consumeResponse(local_, peer.remote, *peer.pending, msg);
  // pending stays as it is, so a valid response can still complete the handshake.
  if (!keys.ok()) {
    ++stats_.droppedInvalid;
    return;
  }
  // The index stays registered: the new session receives under it.
  peer.pending.reset();
  peer.handshaking = false;
  peer.endpoint = from;
  peer.lastReceived = Clock::now();
  installSession(peer, *keys, true);
  ++stats_.handshakesCompleted;
  if (peer.queue.empty()) {
    // Confirms the session to the responder, which may not send before it sees a packet.
    sendData(peer, *peer.current, {});
    ++stats_.keepalivesSent;
  } else {
    flushQueue(peer);
  }
  wakeWaiters(peer);
}

void Device::handleCookie(std::span<uint8_t> msg) {
  if (msg.size() != kCookieReplySize) {
    ++stats_.droppedInvalid;
    return;
  }
  // A cookie reply has no sender index, so the receiver index is at byte 4, not at byte 8 as in a
  // response.
  Peer* receiver = receiverOf(readLe32(&msg[4]));
  if (!receiver) return;
  Peer& peer = *receiver;
  auto cookie = openCookieReply(peer.remote.cookieKey, peer.lastMac1, msg);
  if (!cookie.ok()) {
    ++stats_.droppedInvalid;
    return;
  }
  // The next retry carries mac2; the peer is under load, so no immediate resend.
  peer.cookie = *cookie;
  peer.cookieTime = Clock::now();
  ++stats_.cookiesReceived;
}

void Device::handleTransport(std::span<uint8_t> msg, const Destination& from) {
  // Header plus tag is the smallest message, a keepalive.
  if (msg.size() < kTransportHeader + kAeadTag) {
    ++stats_.droppedInvalid;
    return;
  }
  uint32_t index = readLe32(&msg[4]);
  Peer* receiver = receiverOf(index);
  if (!receiver) return;
  Peer& peer = *receiver;
  // Points at the slot, not the session, so the code below can tell whether next was used.
  std::unique_ptr<Session>* slot = nullptr;
  for (auto* candidate : {&peer.current, &peer.previous, &peer.next}) {
    if (*candidate && (*candidate)->keys.localIndex == index) slot = candidate;
  }
  if (!slot) {
    ++stats_.droppedInvalid;
    return;
  }
  Session& s = **slot;
  auto now = Clock::now();
  uint64_t counter = readLe64(&msg[8]);
  if (now - s.created >= config_.timers.rejectAfterTime || counter >= kRejectAfterMessages) {
    ++stats_.droppedInvalid;
    return;
  }
  // Spares the decryption of a duplicate. The counter is marked only after the tag has matched, so
  // a packet that fails cannot move the window.
  if (s.replay.seen(counter)) {
    ++stats_.droppedReplayed;
    return;
  }
  auto sealed = msg.subspan(kTransportHeader);
  if (!s.opener.open(counter, sealed, {}, sealed.data())) {
    ++stats_.droppedInvalid;
    return;
  }
  s.replay.mark(counter);
  if (slot == &peer.next) {
    // The initiator used the session we answered: it becomes the one we send with.
    dropSession(peer.previous);
    peer.previous = std::move(peer.current);
    peer.current = std::move(peer.next);
  }
  // The peer may have changed address; we answer where its last authenticated packet came from.
  peer.endpoint = from;
  peer.lastReceived = now;
  auto plain = sealed.first(sealed.size() - kAeadTag);
  if (plain.empty()) return;  // keepalive
  // Length of the inner packet without padding. IPv4 states the total: bytes 05 dc give 1500. IPv6
  // states the payload, so its 40-byte header is added. It stays 0 for anything else, which is
  // refused below.
  size_t length = 0;
  asio::ip::address src;
  if ((plain[0] >> 4) == 4 && plain.size() >= 20) {
    length = size_t(plain[2]) << 8 | plain[3];
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &plain[12], 4);
    src = asio::ip::address_v4(b);
  } else if ((plain[0] >> 4) == 6 && plain.size() >= 40) {
    length = 40 + (size_t(plain[4]) << 8 | plain[5]);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &plain[8], 16);
    src = asio::ip::address_v6(b);
  }
  if (length == 0 || length > plain.size()) {
    ++stats_.droppedInvalid;
    return;
  }
  // The source must route back to the peer that sent it, so a peer can only use its own allowed
  // addresses.
  if (peerFor(src) != &peer) {
    ++stats_.droppedNotAllowed;
    return;
  }
  ++stats_.packetsReceived;
  // Later packets do not push the deadline back; it runs from the first one we have not answered.
  if (!peer.keepaliveDue) peer.keepaliveDue = now + config_.timers.keepaliveTimeout;
  const auto& t = config_.timers;
  // Covers an initiator that mostly receives and so rarely reaches the check in send. With 180, 10
  // and 5 s it renews from 165 s on.
  if (peer.current && peer.current->keys.initiator &&
      now - peer.current->created >= t.rejectAfterTime - t.keepaliveTimeout - t.rekeyTimeout) {
    startHandshake(peer);
  }
  // The span points into the datagram buffer, which is reused, so the callback must copy what it
  // keeps.
  if (receiver_) receiver_(plain.first(length));
}

}  // namespace quillnet::engine::wireguard
