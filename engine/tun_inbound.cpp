// The TUN inbound with the "mixed" stack: TCP terminated by the kernel through TcpNat and a local
// listener, UDP carried by the engine with endpoint-independent NAT, DNS answered by the
// resolver when the route sends it to a "dns" outbound.

#include <fmt/format.h>

#include <deque>
#include <unordered_map>

#include "common/descriptors.h"
#include "engine/dns.h"
#include "engine/inbound.h"
#include "engine/sniff.h"
#include "engine/tun.h"
#include "engine/tun_nat.h"

namespace quillnet::engine {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Covers the whole sniffing of a connection, not each read. Where the server speaks first the
// client sends nothing, and this is the delay before the outbound is dialled.
constexpr auto kSniffTimeout = std::chrono::milliseconds(300);
// Checked before each read of up to 4,096 bytes, so slightly more than this can be gathered.
constexpr size_t kSniffLimit = 16 * 1024;
constexpr auto kUdpIdle = std::chrono::seconds(60);
constexpr auto kSweepPeriod = std::chrono::seconds(5);
// Datagrams waiting for a session's outbound; more are dropped, as a congested link would.
constexpr size_t kUdpQueueLimit = 256;

Result<std::pair<packet::Ipv4, int>> parsePrefix(const std::string& text) {
  auto slash = text.find('/');
  auto address = packet::parseIpv4(text.substr(0, slash));
  int prefix = 32;
  if (slash != std::string::npos) {
    try {
      size_t used = 0;
      prefix = std::stoi(text.substr(slash + 1), &used);
      // stoi stops at the first character that is no digit: "24x" uses 2 of 3 characters and is
      // turned down. Text without a number, or one out of range, throws and ends up as -1 too.
      if (used != text.size() - slash - 1) prefix = -1;
    } catch (const std::exception&) {
      prefix = -1;
    }
  }
  if (!address || prefix < 0 || prefix > 32) return errorf("invalid inet4_address: {}", text);
  return std::make_pair(*address, prefix);
}

// Shared by the `udp_` map and the coroutines working on it, so erasing the map entry never frees
// it under them. `closed` is final: a closed session is replaced by the next datagram from its
// socket or removed by the sweep.
struct UdpSession {
  packet::Ipv4 src = 0;
  uint16_t srcPort = 0;
  PacketConnPtr conn;
  // Set once the outbound's connection is there; `sending` while a sender drains `queue`.
  bool ready = false, sending = false, closed = false;
  std::deque<std::pair<Destination, std::vector<uint8_t>>> queue;
  // Renewed by datagrams in both directions, so a flow that only receives stays alive as well.
  Clock::time_point lastSeen;
  uint64_t trackerId = 0;
  void close() {
    closed = true;
    // Null while the outbound is still being opened; runSession looks at `closed` once it has the
    // connection. The pointer is kept, as a send or receive may still be using it.
    if (conn) conn->close();
  }
};

class TunInbound final : public Inbound {
 public:
  TunInbound(Instance& instance, const InboundOptions& options)
      : instance_(instance),
        ctx_(instance.context()),
        options_(options),
        acceptor_(ctx_.io),
        sweeper_(ctx_.io) {}
  ~TunInbound() override { close(); }

  // open() returns at the first failure and leaves what it has set up so far; close() takes that
  // down again.
  Status start() override {
    auto status = open();
    if (!status.ok()) {
      close();
      return wrapError(fmt::format("inbound/tun[{}]", options_.tag), status.error());
    }
    return Status();
  }

  void close() override {
    if (closed_) return;
    // Set before anything is cancelled, so that each coroutine woken by the steps below sees it
    // and stops.
    closed_ = true;
    error_code ignored;
    sweeper_.cancel();
    acceptor_.close(ignored);
    for (auto& [key, session] : udp_) session->close();
    // The hook holds a bare pointer to the protector, so it is withdrawn before the protector
    // closes.
    ctx_.protect = nullptr;
    ctx_.resolveWithDns = false;
    ctx_.withoutIpv6 = false;
    if (protector_) protector_->close();
    // Rules and routes go before the device, so that nothing points at a vanishing interface.
    route_.reset();
    device_.reset();
  }
  const std::string& tag() const override { return options_.tag; }

 private:
  // The loops are spawned after the last step that can fail, so none of them runs on a half-open
  // inbound. The device comes before the listener, which binds to the device's address.
  Status open() {
    if (options_.inet4Address.empty()) return Error("missing inet4_address");
    if (!options_.inet6Address.empty()) return Error("inet6_address is not supported");
    // "mixed", "system" and an empty value all lead to the same code below.
    if (!options_.stack.empty() && options_.stack != "mixed" && options_.stack != "system") {
      return errorf("unsupported stack: {}", options_.stack);
    }
    auto prefix = parsePrefix(options_.inet4Address.front());
    if (!prefix.ok()) return prefix.error();
    auto [address, length] = *prefix;
    if (length > 30) return Error("inet4_address: the network needs room for a second address");
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for length 0.
    uint32_t mask = length == 0 ? 0 : ~uint32_t(0) << (32 - length);
    uint32_t network = address & mask, broadcast = network | ~mask;
    fake_ = address + 1 < broadcast ? address + 1 : address - 1;
    if (fake_ == network) fake_ = address + 1;
    address_ = address;
    config_ = TunConfig{options_.interfaceName.empty() ? "tun0" : options_.interfaceName,
                        address,
                        length,
                        options_.mtu ? options_.mtu : 9000,
                        options_.autoRoute,
                        options_.strictRoute};

    auto device = openTun(ctx_.io.get_executor(), config_);
    if (!device.ok()) return device.error();
    device_ = std::move(*device);
    if (config_.autoRoute) {
      auto route = installAutoRoute(*device_, config_);
      if (!route.ok()) return route.error();
      route_ = std::move(*route);
      // Needed only when the routes above pull the machine's traffic into the device. It is told
      // the device's index, so the device has to be open.
      auto protector = makeSocketProtector(
          ctx_.io.get_executor(), instance_.options().route.autoDetectInterface, device_->index());
      if (!protector.ok()) return protector.error();
      protector_ = std::move(*protector);
      ctx_.protect = [p = protector_.get()](NativeSocket socket, const asio::ip::address& to) {
        return p->protect(socket, to);
      };
      ctx_.resolveWithDns = true;
    }

    error_code ec;
    // Port 0 lets the kernel choose a free port, which is read back below for the translation.
    tcp::endpoint endpoint(asio::ip::address_v4(address_), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errorf("listen on {}: {}", packet::ipv4Text(address_), ec.message());
    // Must be in place before the loops start, since they use `nat_` without checking it.
    nat_.emplace(address_, fake_, acceptor_.local_endpoint().port());
    ctx_.withoutIpv6 = true;
    asio::co_spawn(ctx_.io, readLoop(), asio::detached);
    asio::co_spawn(ctx_.io, acceptLoop(), asio::detached);
    asio::co_spawn(ctx_.io, sweepLoop(), asio::detached);
    ctx_.log(LogLevel::Info, fmt::format("inbound/tun[{}]: started at {} ({}/{})", options_.tag,
                                         config_.name, packet::ipv4Text(address_), length));
    return Status();
  }

  // A full device queue drops the packet, as a congested link would.
  void writePacket(std::span<const uint8_t> data) {
    // `device_` is empty once close() has run, so a late packet is simply dropped.
    if (device_) device_->write(data);
  }

  awaitable<void> readLoop() {
    // One buffer serves all packets: whatever has to outlive handlePacket must be copied, as
    // handleUdp does with its payload.
    std::vector<uint8_t> buffer(TunDevice::kReadBufferSize);
    while (!closed_) {
      error_code ec = co_await device_->waitReadable();
      // `closed_` is checked before `device_` is touched again, because close() destroys the
      // device.
      if (ec || closed_) break;
      // Several packets per wake-up; the loop goes back to other work after a batch.
      for (int i = 0; i < 256 && !closed_; ++i) {
        auto packet = device_->read(buffer);
        if (!packet) break;
        handlePacket(*packet);
      }
    }
  }

  void handlePacket(const TunPacket& packet) {
    auto p = packet::parse(packet.data);
    if (!p) return;
    if (p->version == 6) {
      // Nothing carries IPv6: refuse at once, so that the sender turns to IPv4 instead of
      // waiting out its timeout.
      auto refusal = packet::buildIpv6Refusal(packet.data, *p);
      if (!refusal.empty()) writePacket(refusal);
      return;
    }
    if (p->fragment) return;  // fragments are not carried
    if (p->protocol == packet::kTcp) {
      // Rewrites the packet in place. Forwarded packets return through the same device, cut to the
      // parsed length and with their checksum state passed along; a verdict other than Forward or
      // Reset drops the packet without an answer.
      auto verdict = nat_->translate(packet.data, *p, Clock::now(), packet.checksum);
      if (verdict == TcpNat::Verdict::Forward) {
        device_->writeBack({packet.data.first(p->length), packet.checksum});
      } else if (verdict == TcpNat::Verdict::Reset) {
        writePacket(packet::buildIpv4Reset(packet.data, *p));
      }
    } else if (p->protocol == packet::kUdp) {
      handleUdp(packet.data, *p);
    }
  }

  // ---- TCP ----

  awaitable<void> acceptLoop() {
    auto pause = ctx_.makeTimer();
    while (!closed_) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseAwaitable);
      if (ec) {
        // Only closing ends the loop; other accept errors are retried. Those picked by
        // acceptShouldPause wait first, so that a lasting failure does not spin the loop.
        if (closed_ || ec == asio::error::operation_aborted) break;
        if (acceptShouldPause(ec)) {
          pause->expires_after(kAcceptPause);
          co_await pause->async_wait(kUseAwaitable);
        }
        continue;
      }
      error_code pec;
      auto peer = socket.remote_endpoint(pec);
      // Translated connections come from `fake_`, and their port finds the flow with the original
      // destination. Any other connection is closed as `socket` goes out of scope.
      if (pec || !peer.address().is_v4() || peer.address().to_v4().to_uint() != fake_) continue;
      auto flow = nat_->lookup(peer.port());
      if (!flow) continue;
      asio::co_spawn(ctx_.io, serveTcp(std::move(socket), peer.port(), *flow), asio::detached);
    }
  }

  // Collects the client's first bytes until the sniffer decides, the size limit or deadline is
  // reached, or the read fails. Whatever was read stays in `first` in each of these cases, as the
  // caller has to pass it on.
  awaitable<sniff::Sniffed> sniffFirstBytes(tcp::socket& socket, std::vector<uint8_t>& first) {
    sniff::Sniffed result;
    asio::steady_timer deadline(ctx_.io, kSniffTimeout);
    std::array<uint8_t, 4096> chunk;
    while (first.size() < kSniffLimit) {
      // Whichever finishes first cancels the other; index 1 is the deadline.
      auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), kUseAwaitable) ||
                               deadline.async_wait(kUseAwaitable));
      if (outcome.index() == 1) break;
      auto [ec, n] = std::get<0>(outcome);
      first.insert(first.end(), chunk.begin(), chunk.begin() + long(n));
      if (ec) break;
      // Looks at everything gathered so far, since a greeting may be split over several reads.
      result = sniff::sniffStream(first);
      if (result.state != sniff::Sniffed::State::NeedMore) break;
    }
    co_return result;
  }

  awaitable<void> serveTcp(tcp::socket socket, uint16_t natPort, TcpNat::Flow flow) {
    // Paired with the call at the end, which the DNS, failed dial and relay paths all reach unless
    // the inbound has closed.
    nat_->setRelaying(natPort, true, Clock::now());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Destination to{packet::ipv4Text(flow.dst), flow.dstPort};
    std::vector<uint8_t> first;
    RouteMetadata metadata;
    if (options_.sniff) {
      auto sniffed = co_await sniffFirstBytes(socket, first);
      if (sniffed.state == sniff::Sniffed::State::Found) {
        metadata.protocol = sniffed.protocol;
        metadata.domain = sniffed.domain;
        // Replaces the host but keeps the port, and does so before routing, so the rules and the
        // outbound both see the name. UDP uses a sniffed name for routing metadata only.
        if (options_.sniffOverrideDestination && !sniffed.domain.empty()) to.host = sniffed.domain;
      }
    }
    std::vector<std::string> chain;
    Outbound* outbound = instance_.route(options_.tag, to, "tcp", chain, metadata);
    if (outbound->type() == "dns") {
      co_await serveDnsStream(socket, std::move(first));
    } else {
      auto remote = co_await outbound->dialTcp(to);
      if (!remote.ok()) {
        ctx_.log(LogLevel::Error, fmt::format("outbound/{}[{}]: dial {}: {}", outbound->type(),
                                              outbound->tag(), to.str(), remote.error().message()));
        // A reset tells the application at once that the connection failed.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
      } else {
        bool ok = true;
        // Sniffing took these bytes off the socket, so the relay would never see them. They are
        // sent before it starts and counted here.
        if (!first.empty()) {
          auto [wec, wn] = co_await asio::async_write(**remote, asio::buffer(first), kUseAwaitable);
          ctx_.traffic.uplinkTotal += static_cast<int64_t>(wn);
          ok = !wec;
        }
        if (ok) {
          co_await relay(instance_, std::make_unique<TcpStream>(std::move(socket)),
                         std::move(*remote), std::move(chain));
        }
      }
    }
    if (!closed_) nat_->setRelaying(natPort, false, Clock::now());
  }

  // DNS over TCP: two-byte length, message; answered by the resolver one after another.
  awaitable<void> serveDnsStream(tcp::socket& socket, std::vector<uint8_t> buffer) {
    std::array<uint8_t, 4096> chunk;
    for (;;) {
      // Answers each complete query in the buffer before reading again; bytes left over from
      // sniffing are served the same way. A length of 0x00 0x1D needs 2 + 29 = 31 bytes buffered.
      while (buffer.size() >= 2 && buffer.size() >= 2 + size_t(buffer[0] << 8 | buffer[1])) {
        size_t length = size_t(buffer[0] << 8 | buffer[1]);
        std::vector<uint8_t> query(buffer.begin() + 2, buffer.begin() + 2 + long(length));
        buffer.erase(buffer.begin(), buffer.begin() + 2 + long(length));
        ctx_.traffic.uplinkTotal += static_cast<int64_t>(length);
        auto reply = co_await ctx_.dns->exchange(std::move(query));
        // Without a reply the connection ends, and queries still buffered go unanswered.
        if (reply.empty()) co_return;
        std::vector<uint8_t> framed(2 + reply.size());
        framed[0] = uint8_t(reply.size() >> 8);
        framed[1] = uint8_t(reply.size());
        std::copy(reply.begin(), reply.end(), framed.begin() + 2);
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(framed), kUseAwaitable);
        if (wec) co_return;
        ctx_.traffic.downlinkTotal += static_cast<int64_t>(reply.size());
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kUseAwaitable);
      if (ec || closed_) co_return;
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + long(n));
    }
  }

  // ---- UDP ----

  static uint64_t udpKey(packet::Ipv4 src, uint16_t port) { return uint64_t(src) << 16 | port; }

  void handleUdp(std::span<const uint8_t> data, const packet::Parsed& p) {
    // Copied because the read buffer is reused for the next packet while this payload may still
    // wait in a queue.
    std::vector<uint8_t> payload(data.begin() + long(p.payloadOffset),
                                 data.begin() + long(p.length));
    Destination to{packet::ipv4Text(p.dst4()), p.dstPort};
    RouteMetadata metadata;
    if (options_.sniff) {
      auto sniffed = sniff::sniffPacket(payload);
      if (sniffed.state == sniff::Sniffed::State::Found) {
        metadata.protocol = sniffed.protocol;
        metadata.domain = sniffed.domain;
      }
    }
    std::vector<std::string> chain;
    // Asked for each datagram, but once a session exists the result only decides whether this one
    // is DNS. The session keeps the outbound chosen for its first datagram.
    Outbound* outbound = instance_.route(options_.tag, to, "udp", chain, metadata);
    if (outbound->type() == "dns") {
      asio::co_spawn(ctx_.io,
                     answerDns(p.src4(), p.srcPort, p.dst4(), p.dstPort, std::move(payload)),
                     asio::detached);
      return;
    }
    // Endpoint-independent: one session per application socket, whatever it sends to.
    uint64_t key = udpKey(p.src4(), p.srcPort);
    auto it = udp_.find(key);
    // A new session can start at once instead of waiting for the sweep; the old coroutines hold
    // their own reference.
    if (it != udp_.end() && it->second->closed) {
      udp_.erase(it);
      it = udp_.end();
    }
    if (it == udp_.end()) {
      auto session = std::make_shared<UdpSession>();
      session->src = p.src4();
      session->srcPort = p.srcPort;
      session->lastSeen = Clock::now();
      // Queued before the outbound is opened, so the datagram that starts a session is not lost
      // while the connection is set up.
      session->queue.emplace_back(to, std::move(payload));
      udp_.emplace(key, session);
      asio::co_spawn(ctx_.io, runSession(session, outbound, to, std::move(chain)), asio::detached);
      return;
    }
    auto& session = it->second;
    session->lastSeen = Clock::now();
    // When the queue is full the new datagram is dropped and the older ones keep their places.
    if (session->queue.size() < kUdpQueueLimit) session->queue.emplace_back(to, std::move(payload));
    // Before `ready`, runSession will start the sender; while `sending`, the running sender finds
    // the new entry on its next turn.
    if (session->ready && !session->sending) {
      asio::co_spawn(ctx_.io, sendQueued(session), asio::detached);
    }
  }

  // One sender per session: datagrams leave in the order they came, and an outbound that carries
  // them in a stream never sees two writes at once.
  awaitable<void> sendQueued(std::shared_ptr<UdpSession> session) {
    session->sending = true;
    while (!session->queue.empty() && !session->closed) {
      // Taken out of the queue before the await, as handleUdp may append meanwhile. The local copy
      // keeps the bytes alive until sendTo is done.
      auto [to, payload] = std::move(session->queue.front());
      session->queue.pop_front();
      auto sent = co_await session->conn->sendTo(asio::buffer(payload), to);
      // A failed send loses this datagram only; the session goes on with the next.
      if (sent.ok()) ctx_.traffic.uplinkTotal += static_cast<int64_t>(payload.size());
    }
    session->sending = false;
  }

  awaitable<void> runSession(std::shared_ptr<UdpSession> session, Outbound* outbound,
                             Destination to, std::vector<std::string> chain) {
    auto conn = co_await outbound->listenPacket(to);
    // The session may have been closed while the outbound was being opened; the new connection is
    // then released on return.
    if (!conn.ok() || session->closed) {
      if (!conn.ok()) {
        ctx_.log(LogLevel::Error, fmt::format("outbound/{}[{}]: udp {}: {}", outbound->type(),
                                              outbound->tag(), to.str(), conn.error().message()));
      }
      session->closed = true;
      co_return;
    }
    session->conn = std::move(*conn);
    // The weak pointer lets the tracker close the session without keeping it alive.
    session->trackerId = ctx_.tracker.add({std::move(chain), [weak = std::weak_ptr(session)] {
                                             if (auto s = weak.lock()) s->close();
                                           }});
    // The datagrams that waited for the outbound go first.
    session->ready = true;
    asio::co_spawn(ctx_.io, sendQueued(session), asio::detached);
    std::vector<uint8_t> buffer(65535);
    while (!session->closed && !closed_) {
      Destination from;
      auto n = co_await session->conn->receiveFrom(asio::buffer(buffer), from);
      if (!n.ok() || session->closed || closed_) break;
      auto source = packet::parseIpv4(from.host);
      if (!source) {
        // An IPv4-mapped IPv6 sender is still an IPv4 sender.
        if (from.host.starts_with("::ffff:")) source = packet::parseIpv4(from.host.substr(7));
        if (!source) continue;
      }
      session->lastSeen = Clock::now();
      ctx_.traffic.downlinkTotal += static_cast<int64_t>(*n);
      // The real sender becomes the source address, whether or not the application has ever sent
      // to it.
      writePacket(packet::buildIpv4Udp(*source, from.port, session->src, session->srcPort,
                                       std::span<const uint8_t>(buffer.data(), *n)));
    }
    // Also reached when receiving fails; marking the session closed makes the next datagram open a
    // new one.
    session->close();
    ctx_.tracker.remove(session->trackerId);
  }

  awaitable<void> answerDns(packet::Ipv4 src, uint16_t srcPort, packet::Ipv4 dst, uint16_t dstPort,
                            std::vector<uint8_t> query) {
    ctx_.traffic.uplinkTotal += static_cast<int64_t>(query.size());
    auto reply = co_await ctx_.dns->exchange(std::move(query));
    if (reply.empty() || closed_) co_return;
    ctx_.traffic.downlinkTotal += static_cast<int64_t>(reply.size());
    // Source and destination are swapped, so the answer comes from the address and port the
    // application asked.
    writePacket(packet::buildIpv4Udp(dst, dstPort, src, srcPort, reply));
  }

  awaitable<void> sweepLoop() {
    while (!closed_) {
      sweeper_.expires_after(kSweepPeriod);
      auto [ec] = co_await sweeper_.async_wait(kUseAwaitable);
      // close() cancels the timer, which ends the wait with an error.
      if (ec || closed_) break;
      auto now = Clock::now();
      nat_->sweep(now);
      std::erase_if(udp_, [&](auto& entry) {
        auto& session = entry.second;
        if (session->closed) return true;
        // A session still waiting for its outbound is not timed out. With a sweep every 5 seconds,
        // an idle one goes roughly 60 to 65 seconds after its last datagram.
        if (session->ready && now - session->lastSeen > kUdpIdle) {
          session->close();
          return true;
        }
        return false;
      });
    }
  }

  Instance& instance_;
  InstanceContext& ctx_;
  InboundOptions options_;
  TunConfig config_;
  // `fake_` is the neighbour address that translated TCP connections appear to come from.
  packet::Ipv4 address_ = 0, fake_ = 0;
  std::unique_ptr<TunDevice> device_;
  std::unique_ptr<AutoRoute> route_;
  std::unique_ptr<SocketProtector> protector_;
  tcp::acceptor acceptor_;
  asio::steady_timer sweeper_;
  // Empty until open() knows the listener's port, which the constructor needs.
  std::optional<TcpNat> nat_;
  // Keyed by the application's address and port; the destination is not part of the key.
  std::unordered_map<uint64_t, std::shared_ptr<UdpSession>> udp_;
  // Never reset, so an inbound that was closed or failed to start cannot be used again.
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Inbound> makeTunInbound(Instance& instance, const InboundOptions& options) {
  return std::make_unique<TunInbound>(instance, options);
}

}  // namespace quillnet::engine
