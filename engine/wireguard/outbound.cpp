/*
 * Reads the JSON of a WireGuard outbound into checked settings and runs the tunnel they describe.
 * readTunnelSettings validates the members and yields at least one peer; Tunnel::create then joins
 * a Device, which carries packets to and from the peers, to a Stack, which turns them into TCP and
 * UDP connections. A dial resolves its destination, checks that the stack has a local address for
 * it, waits for the device and only then asks the stack for a connection. WireGuardOutbound ties
 * the tunnel's end to that of the instance.
 */
#include "engine/wireguard/outbound.h"

#include <fmt/format.h>
#include <sodium.h>

#include "engine/dns.h"
#include "engine/lookup.h"

namespace quillnet::engine::wireguard {
namespace {

using nlohmann::json;

// Absent and null both give an empty string, so it is the caller that decides whether the member
// is required.
Result<std::string> text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return errorf("{}: expected string", key);
  return it->get<std::string>();
}

// A lone string counts as a list of one. Absent or null gives an empty list, and a single element
// of another type fails the whole list.
Result<std::vector<std::string>> texts(const json& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
    return out;
  }
  if (!it->is_array()) return errorf("{}: expected string list", key);
  for (const auto& e : *it) {
    if (!e.is_string()) return errorf("{}: expected string list", key);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Accepts 0 to `max`. Absent or null gives 0, so a caller cannot tell a missing member from an
// explicit 0.
Result<int64_t> number(const json& o, const char* key, int64_t max) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return int64_t(0);
  if (!it->is_number_integer()) return errorf("{}: expected integer", key);
  // An unsigned value is compared as uint64_t, because one above the int64_t maximum would turn
  // negative in the signed comparison.
  if (it->is_number_unsigned() ? it->get<uint64_t>() > uint64_t(max)
                               : (it->get<int64_t>() < 0 || it->get<int64_t>() > max)) {
    return errorf("{}: value out of range", key);
  }
  return it->get<int64_t>();
}

// A missing key is an error unless `optional`, which yields a value-initialized Key. A parse
// failure names only the member, so the key's text stays out of the message.
Result<Key> key(const json& o, const char* name, bool optional) {
  auto value = text(o, name);
  if (!value.ok()) return value.error();
  if (value->empty()) {
    if (optional) return Key{};
    return errorf("missing {}", name);
  }
  auto parsed = parseKey(*value);
  if (!parsed.ok()) return errorf("{}: invalid key", name);
  return *parsed;
}

// "reserved": the three bytes after a message's type, as three numbers or their base64 text.
// Absent leaves `out` as it is.
Status readReserved(const json& o, std::array<uint8_t, 3>& out) {
  auto it = o.find("reserved");
  if (it == o.end() || it->is_null()) return Status();
  if (it->is_string()) {
    const std::string b64 = it->get<std::string>();
    // Decoding goes to a local buffer, so bad text leaves `out` untouched. Text for more than
    // three bytes fails in libsodium because the buffer is full; text for fewer decodes and is
    // caught by the length check.
    std::array<uint8_t, 3> bytes{};
    size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), b64.data(), b64.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != bytes.size()) {
      return Error("reserved: expected three bytes");
    }
    out = bytes;
    return Status();
  }
  if (!it->is_array() || it->size() != 3) return Error("reserved: expected three bytes");
  for (size_t i = 0; i < 3; ++i) {
    const json& b = (*it)[i];
    // -2 is refused by its sign and 256 by the range, so the cast below loses nothing. A failure
    // at a later element leaves earlier bytes written to `out`; the callers give up on it with the
    // error.
    if (!b.is_number_integer() || (!b.is_number_unsigned() && b.get<int64_t>() < 0) ||
        b.get<uint64_t>() > 255) {
      return Error("reserved: value out of range");
    }
    out[i] = uint8_t(b.get<uint64_t>());
  }
  return Status();
}

// `p` is an entry of "peers" or, with `legacy`, the outbound object itself; the two forms differ
// here only in the name of the public key member. The first failure returns, so the order of the
// checks decides which of several errors is reported.
Result<PeerConfig> readPeer(const json& p, bool legacy, const std::array<uint8_t, 3>& reserved) {
  PeerConfig peer;
  peer.reserved = reserved;
  if (auto status = readReserved(p, peer.reserved); !status.ok()) return status.error();
  auto server = text(p, "server");
  if (!server.ok()) return server.error();
  if (server->empty()) return Error("missing server");
  auto port = number(p, "server_port", 65535);
  if (!port.ok()) return port.error();
  if (*port == 0) return Error("missing server_port");
  std::string host = *server;
  // "[2001:db8::1]" is stored as "2001:db8::1". The size test leaves a bare "[]" as it is, so the
  // host cannot become empty here.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  peer.endpoint = Destination{host, uint16_t(*port)};
  auto publicKey = key(p, legacy ? "peer_public_key" : "public_key", false);
  if (!publicKey.ok()) return publicKey.error();
  peer.publicKey = *publicKey;
  auto psk = key(p, "pre_shared_key", true);
  if (!psk.ok()) return psk.error();
  peer.preSharedKey = *psk;
  auto allowed = texts(p, "allowed_ips");
  if (!allowed.ok()) return allowed.error();
  // No list means everything, as for the single-peer form.
  if (allowed->empty()) *allowed = {"0.0.0.0/0", "::/0"};
  for (const auto& a : *allowed) {
    auto prefix = parsePrefix(a);
    if (!prefix.ok()) return wrapError("allowed_ips", prefix.error());
    peer.allowedIps.push_back(*prefix);
  }
  return peer;
}

}  // namespace

Result<TunnelSettings> readTunnelSettings(const json& raw) {
  if (!raw.is_object()) return Error("expected object");
  TunnelSettings s;
  auto locals = texts(raw, "local_address");
  if (!locals.ok()) return locals.error();
  if (locals->empty()) return Error("missing local_address");
  for (const auto& l : *locals) {
    auto prefix = parsePrefix(l);
    if (!prefix.ok()) return wrapError("local_address", prefix.error());
    s.localAddresses.push_back(*prefix);
  }
  auto privateKey = key(raw, "private_key", false);
  if (!privateKey.ok()) return privateKey.error();
  s.device.privateKey = *privateKey;
  auto mtu = number(raw, "mtu", 65535);
  if (!mtu.ok()) return mtu.error();
  // 0 or absent keeps the default of DeviceConfig, 1 to 575 is refused, and 576 to 65535 replaces
  // the default.
  if (*mtu != 0 && *mtu < 576) return Error("mtu: value out of range");
  if (*mtu != 0) s.device.mtu = uint32_t(*mtu);
  std::array<uint8_t, 3> reserved{};
  if (auto status = readReserved(raw, reserved); !status.ok()) return status.error();
  auto peers = raw.find("peers");
  if (peers != raw.end() && !peers->is_null() && !peers->is_array()) {
    return Error("peers: expected list");
  }
  // An absent, null or empty list falls through to the single-peer form, which reads its members
  // from the outbound object. With a filled list those top-level members are not looked at.
  if (peers != raw.end() && peers->is_array() && !peers->empty()) {
    for (size_t i = 0; i < peers->size(); ++i) {
      if (!(*peers)[i].is_object()) return errorf("peers[{}]: expected object", i);
      auto peer = readPeer((*peers)[i], false, reserved);
      if (!peer.ok()) return wrapError(fmt::format("peers[{}]", i), peer.error());
      s.device.peers.push_back(std::move(*peer));
    }
  } else {
    auto peer = readPeer(raw, true, reserved);
    if (!peer.ok()) return peer.error();
    s.device.peers.push_back(std::move(*peer));
  }
  return s;
}

// ---- tunnel ----

Result<std::unique_ptr<Tunnel>> Tunnel::create(asio::any_io_executor executor,
                                               TunnelSettings settings, Dialer& transport) {
  // Plain new, because the constructor is private and std::make_unique could not call it.
  std::unique_ptr<Tunnel> tunnel(new Tunnel());
  tunnel->executor_ = executor;
  tunnel->settings_ = std::move(settings);
  auto device = Device::create(executor, tunnel->settings_.device, transport);
  if (!device.ok()) return device.error();
  tunnel->device_ = std::move(*device);
  std::vector<asio::ip::address> locals;
  for (const auto& p : tunnel->settings_.localAddresses) locals.push_back(p.address);
  Device* raw = tunnel->device_.get();
  tunnel->stack_ =
      Stack::create(executor, std::move(locals), tunnel->settings_.device.mtu,
                    [raw](std::vector<uint8_t> packet) { return raw->send(std::move(packet)); });
  // The receiver holds the stack weakly, so the device does not prolong its life; a packet that
  // arrives once the stack is gone is dropped.
  std::weak_ptr<Stack> stack = tunnel->stack_;
  tunnel->device_->setReceiver([stack](std::span<const uint8_t> packet) {
    if (auto s = stack.lock()) s->input(packet);
  });
  return tunnel;
}

Tunnel::~Tunnel() { close(); }

// The stack goes first, since its output callback sends through the device. The null checks serve
// a failed create, whose half-built tunnel is destroyed with neither member set.
void Tunnel::close() {
  if (stack_) stack_->close();
  if (device_) device_->close();
}

awaitable<Result<asio::ip::address>> Tunnel::resolve(const Destination& to) {
  error_code ec;
  auto address = asio::ip::make_address(to.host, ec);
  // A literal address is returned without a lookup or a check of its route; reach makes that
  // check.
  if (!ec) co_return address;
  // The connection itself goes through the tunnel, whatever answered the name.
  NameResolver resolve = resolver();
  // `resolve` is a copy in this coroutine's frame, so a setResolver during the wait cannot destroy
  // the callable in use.
  auto found = co_await resolve(to.host);
  if (!found.ok()) co_return found.error();
  // Takes the first answer the stack has a local address for, keeping the resolver's order of
  // preference.
  for (const auto& candidate : *found) {
    if (stack_->localFor(candidate).ok()) co_return candidate;
  }
  co_return errorf("lookup {}: no address usable through the tunnel", to.host);
}

NameResolver Tunnel::resolver() const {
  if (resolve_) return resolve_;
  // Captures the executor by value and not the tunnel, as the result is also handed on to UDP
  // connections.
  return [executor = executor_](const std::string& host) { return systemLookup(executor, host); };
}

awaitable<Result<asio::ip::address>> Tunnel::reach(const Destination& to) {
  auto address = co_await resolve(to);
  if (!address.ok()) co_return address.error();
  // Checked before the device is asked to connect, so an address without a local counterpart fails
  // at once and not after a handshake.
  auto local = stack_->localFor(*address);
  if (!local.ok()) co_return local.error();
  auto ready = co_await device_->connect(*address, settings_.connectTimeout);
  if (!ready.ok()) co_return ready.error();
  co_return *address;
}

awaitable<Result<StreamPtr>> Tunnel::dialTcp(const Destination& to) {
  auto address = co_await reach(to);
  if (!address.ok()) co_return address.error();
  // connectTimeout applies twice, to the handshake in reach and again here: with the default of 10
  // seconds a dial may take about 20, plus the name lookup.
  auto stream = co_await stack_->connectTcp(*address, to.port, settings_.connectTimeout);
  co_return stream;
}

awaitable<Result<PacketConnPtr>> Tunnel::listenPacket(const Destination& to) {
  auto address = co_await reach(to);
  if (!address.ok()) co_return address.error();
  // The address only served to bring the tunnel up; the UDP socket is not given it and receives a
  // resolver for names instead.
  co_return stack_->openUdp(resolver());
}

// ---- outbound ----

WireGuardOutbound::WireGuardOutbound(InstanceContext& ctx, std::string tag,
                                     std::unique_ptr<Tunnel> tunnel)
    : Outbound("wireguard", std::move(tag)), ctx_(ctx), tunnel_(std::move(tunnel)) {}

// Runs on each dial but arms a single wait, which `watching_` guards.
void WireGuardOutbound::watchClose() {
  if (watching_) return;
  watching_ = true;
  // Closing the instance cancels its timers: that is when the tunnel lets go of its socket and
  // connections, so that the loop can end.
  auto timer = ctx_.makeTimer();
  timer->expires_at(asio::steady_timer::time_point::max());
  // The expiry is the latest possible time, so in practice only cancellation runs the handler. The
  // handler owns a copy of the timer: without it the timer would be destroyed on return, which
  // cancels the wait and closes the tunnel at once.
  timer->async_wait([this, timer](error_code) { tunnel_->close(); });
}

awaitable<Result<StreamPtr>> WireGuardOutbound::dialTcp(const Destination& to) {
  // Comes before watchClose, so that no new wait is armed on an instance that is already stopping.
  if (ctx_.stopping) co_return Error("instance closed");
  watchClose();
  co_return co_await tunnel_->dialTcp(to);
}

awaitable<Result<PacketConnPtr>> WireGuardOutbound::listenPacket(const Destination& to) {
  if (ctx_.stopping) co_return Error("instance closed");
  watchClose();
  co_return co_await tunnel_->listenPacket(to);
}

namespace {

// `host` is taken by value because a coroutine keeps its parameters in its frame, while a
// reference could dangle by the time it runs.
awaitable<Result<std::vector<asio::ip::address>>> lookupFor(InstanceContext& ctx, Tunnel& tunnel,
                                                            std::string host) {
  if (ctx.dns && ctx.resolveWithDns) co_return co_await ctx.dns->lookup(host, &tunnel);
  co_return co_await systemLookup(ctx.io.get_executor(), host);
}

}  // namespace

Result<std::unique_ptr<Outbound>> makeWireGuardOutbound(InstanceContext& ctx,
                                                        const OutboundOptions& options,
                                                        Dialer& transport) {
  auto settings = readTunnelSettings(options.raw);
  if (!settings.ok()) return settings.error();
  auto tunnel = Tunnel::create(ctx.io.get_executor(), std::move(*settings), transport);
  if (!tunnel.ok()) return tunnel.error();
  // While traffic is captured, names go to the engine's resolver with its servers reached through
  // this tunnel: their own detour may lead to a member that is still blocked (a Smart selector
  // before its first choice) and the system resolver would itself be captured.
  Tunnel* raw = tunnel->get();
  // `raw` stays valid through the move below, which passes on ownership and leaves the Tunnel at
  // its address.
  raw->setResolver([&ctx, raw](const std::string& host) { return lookupFor(ctx, *raw, host); });
  return std::unique_ptr<Outbound>(
      std::make_unique<WireGuardOutbound>(ctx, options.tag, std::move(*tunnel)));
}

}  // namespace quillnet::engine::wireguard
