// "socks" (SOCKS5 with optional user/password, CONNECT and UDP ASSOCIATE) and "http" (CONNECT
// with basic authentication, optionally over TLS).

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>

#include "engine/proto/protocols.h"

namespace quillnet::engine::proxy {
namespace {

// Turns the reply codes 1 to 8 into words for the error text that request() builds. Code 0 means
// success and is handled before this is called, so it would end in "unknown error" like an
// unassigned code.
std::string_view socksReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "ttl expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// Ends a handshake early: the stream goes with it.
Error handshakeError(Stream& stream, Error error) {
  // The caller still owns the stream object; closing it here lets a failed step close and report
  // in one co_return.
  stream.close();
  return error;
}

// The UDP side of an association. Datagrams pass through packets_ to and from the relay, each with
// a small header that names the real peer, while control_ carries no more data and is just held
// open.
class SocksPacketConn final : public PacketConn {
 public:
  SocksPacketConn(StreamPtr control, PacketConnPtr packets, Destination relay)
      : control_(std::move(control)), packets_(std::move(packets)), relay_(std::move(relay)) {}

  // Waits until a usable datagram arrives. A socket error ends the call, but a datagram that fails
  // a check is skipped, so one stray packet does not end the association. Calls must not overlap,
  // because they share packet_.
  awaitable<Result<std::size_t>> receiveFrom(asio::mutable_buffer buffer,
                                             Destination& from) override {
    for (;;) {
      Destination sender;
      auto n = co_await packets_->receiveFrom(asio::buffer(packet_), sender);
      // The length test comes before packet_[2] is read and keeps *n - 3 below from wrapping
      // around.
      if (!n.ok()) co_return n.error();
      // Only the relay speaks to us on this socket; a fragmented packet is dropped (RFC 1928).
      if (sender.port != relay_.port || *n < 4 || packet_[2] != 0) continue;
      Destination source;
      // Two reserved bytes and the fragment number come before the address. An IPv4 source takes 7
      // bytes (type, 4 of address, 2 of port), so its payload starts at offset 10.
      auto used = parseSocksAddress(packet_.data() + 3, *n - 3, source);
      if (!used.ok() || *used == 0) continue;
      std::size_t offset = 3 + *used;
      // A payload larger than the caller's buffer is cut to fit and the rest is lost, as with a
      // plain UDP socket. An empty payload is a valid packet and returns 0.
      std::size_t size = std::min(buffer.size(), *n - offset);
      std::memcpy(buffer.data(), packet_.data() + offset, size);
      from = std::move(source);
      co_return size;
    }
  }

  awaitable<Status> sendTo(asio::const_buffer buffer, const Destination& to) override {
    // Reserved, reserved, fragment number 0. With an IPv4 target the header is 10 bytes, so 100
    // bytes of payload leave as a datagram of 110, sent to the relay and not to the target itself.
    Bytes packet = {0, 0, 0};
    if (auto status = appendSocksAddress(packet, to); !status.ok()) co_return status;
    auto* p = static_cast<const uint8_t*>(buffer.data());
    packet.insert(packet.end(), p, p + buffer.size());
    co_return co_await packets_->sendTo(asio::buffer(packet), relay_);
  }

  void close() override {
    packets_->close();
    control_->close();
  }

 private:
  StreamPtr control_;  // the association lasts as long as this connection
  PacketConnPtr packets_;
  Destination relay_;
  // A member and not a local, so that 64 KiB are allocated once per connection and not in the
  // coroutine frame of each receive.
  std::array<uint8_t, 65536> packet_;
};

class SocksOutbound final : public ProxyOutbound {
 public:
  SocksOutbound(const OutboundOptions& o, Dialer& d, TransportOptions t, std::string user,
                std::string password)
      : ProxyOutbound(o.type, o.tag, d, std::move(t)),
        user_(std::move(user)),
        password_(std::move(password)) {}

 protected:
  // Takes ownership of the transport. Once the request is granted the same stream carries the
  // payload with no framing, so it is handed back as it is; the bound address in the reply is not
  // needed.
  awaitable<Result<StreamPtr>> connect(StreamPtr transport, const Destination& to) override {
    auto reply = co_await request(*transport, 1, to);
    if (!reply.ok()) co_return handshakeError(*transport, reply.error());
    co_return std::move(transport);
  }

  // The destination is ignored because each datagram names its own. The association is asked for
  // over a stream opened here, which the returned connection then keeps.
  awaitable<Result<PacketConnPtr>> connectPacket(const Destination&) override {
    auto control = co_await openTransport();
    if (!control.ok()) co_return control.error();
    // The client does not yet know which address it will send from, and all zeros says so.
    const Destination any{"0.0.0.0", 0};
    auto relay = co_await request(**control, 3, any);
    if (!relay.ok()) co_return handshakeError(**control, relay.error());
    // A relay on the unspecified address is at the server's own address.
    if (relay->host == "0.0.0.0" || relay->host == "::") relay->host = transport_.server.host;
    auto packets = co_await dialer_.listenPacket(*relay);
    if (!packets.ok()) co_return handshakeError(**control, packets.error());
    co_return PacketConnPtr(
        std::make_unique<SocksPacketConn>(std::move(*control), std::move(*packets), *relay));
  }

 private:
  // Greeting, authentication and one request; returns the bound address of the reply.
  awaitable<Result<Destination>> request(Stream& s, uint8_t command, const Destination& to) {
    bool auth = !user_.empty() || !password_.empty();
    // Version 5, one method on offer: 2 for user and password, 0 for none. As a single method is
    // offered, the server's choice must be that very one.
    Bytes greeting = {5, 1, static_cast<uint8_t>(auth ? 2 : 0)};
    auto [e1, n1] = co_await asio::async_write(s, asio::buffer(greeting), kUseAwaitable);
    if (e1) co_return errorf("socks5: {}", e1.message());
    std::array<uint8_t, 2> choice{};
    auto [e2, n2] = co_await asio::async_read(s, asio::buffer(choice), kUseAwaitable);
    if (e2) co_return errorf("socks5: {}", e2.message());
    if (choice[0] != 5) co_return Error("socks5: not a socks5 server");
    if (choice[1] == 0xff || choice[1] != greeting[2]) {
      co_return Error(auth ? "socks5: server refused password authentication"
                           : "socks5: server requires authentication");
    }
    if (auth) {
      // Both lengths are sent as one byte, so 256 would be written as 0 and shift what follows.
      if (user_.size() > 255 || password_.size() > 255) {
        co_return Error("socks5: user name or password too long");
      }
      Bytes login = {1, static_cast<uint8_t>(user_.size())};
      login.insert(login.end(), user_.begin(), user_.end());
      login.push_back(static_cast<uint8_t>(password_.size()));
      login.insert(login.end(), password_.begin(), password_.end());
      auto [e3, n3] = co_await asio::async_write(s, asio::buffer(login), kUseAwaitable);
      if (e3) co_return errorf("socks5: {}", e3.message());
      std::array<uint8_t, 2> status{};
      auto [e4, n4] = co_await asio::async_read(s, asio::buffer(status), kUseAwaitable);
      if (e4) co_return errorf("socks5: {}", e4.message());
      // The second byte is the verdict, and zero means accepted.
      if (status[1] != 0) co_return Error("socks5: authentication failed");
    }
    Bytes req = {5, command, 0};
    if (auto status = appendSocksAddress(req, to); !status.ok()) {
      co_return wrapError("socks5", status.error());
    }
    auto [e5, n5] = co_await asio::async_write(s, asio::buffer(req), kUseAwaitable);
    if (e5) co_return errorf("socks5: {}", e5.message());
    std::array<uint8_t, 4 + 16 + 2> reply{};
    // Four fixed bytes and the first of the address. That fifth byte is needed to find the length
    // of a reply that holds a domain name.
    auto [e6, n6] = co_await asio::async_read(s, asio::buffer(reply.data(), 5), kUseAwaitable);
    if (e6) co_return errorf("socks5: {}", e6.message());
    if (reply[0] != 5) co_return Error("socks5: malformed reply");
    if (reply[1] != 0) co_return errorf("socks5: request failed: {}", socksReplyText(reply[1]));
    // What is left to read after the fifth byte. IPv4 has 4 + 2 - 1 = 5 bytes to go and IPv6 has
    // 17. For a name the fifth byte is its length, so 11 characters leave 11 + 2 = 13. Reading
    // more would swallow the first payload bytes.
    std::size_t rest = reply[3] == 1 ? 4 + 2 - 1 : reply[3] == 4 ? 16 + 2 - 1 : reply[4] + 2;
    if (reply[3] != 1 && reply[3] != 3 && reply[3] != 4) {
      co_return Error("socks5: malformed reply");
    }
    std::array<uint8_t, 258> addr{};
    // parseSocksAddress expects the type byte first, so the two address bytes already read are put
    // back in front of the rest.
    addr[0] = reply[3];
    addr[1] = reply[4];
    auto [e7, n7] =
        co_await asio::async_read(s, asio::buffer(addr.data() + 2, rest), kUseAwaitable);
    if (e7) co_return errorf("socks5: {}", e7.message());
    Destination bound;
    auto used = parseSocksAddress(addr.data(), 2 + rest, bound);
    if (!used.ok() || *used == 0) co_return Error("socks5: malformed reply");
    co_return bound;
  }

  std::string user_, password_;
};

// Asks an HTTP proxy for a tunnel. The header lines are prepared once by makeHttp, each with its
// own CRLF, and repeated in each request.
class HttpOutbound final : public ProxyOutbound {
 public:
  HttpOutbound(const OutboundOptions& o, Dialer& d, TransportOptions t, std::string auth,
               std::string extraHeaders)
      : ProxyOutbound(o.type, o.tag, d, std::move(t)),
        auth_(std::move(auth)),
        extraHeaders_(std::move(extraHeaders)) {}

 protected:
  awaitable<Result<StreamPtr>> connect(StreamPtr transport, const Destination& to) override {
    // The host is pasted into the request line and the Host header, where a space or line break
    // would end the field early and alter the request.
    if (to.host.find_first_of("\r\n /") != std::string::npos) {
      co_return handshakeError(*transport, errorf("http proxy: invalid host: {}", to.host));
    }
    std::string authority = to.str();
    // auth_ and extraHeaders_ are empty or end in CRLF, so the last CRLF here forms the blank line
    // that closes the head.
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n{1}{2}\r\n", authority,
                                      auth_, extraHeaders_);
    auto [wec, wn] = co_await asio::async_write(*transport, asio::buffer(request), kUseAwaitable);
    if (wec) co_return handshakeError(*transport, errorf("http proxy: {}", wec.message()));
    std::string head;
    // The limit of 16 KiB stops a server that never sends the blank line from growing the string
    // without end.
    auto [rec, rn] = co_await asio::async_read_until(
        *transport, asio::dynamic_buffer(head, 16 * 1024), "\r\n\r\n", kUseAwaitable);
    if (rec) co_return handshakeError(*transport, errorf("http proxy: {}", rec.message()));
    std::string status = head.substr(0, head.find("\r\n"));
    // Any 2xx status opens the tunnel. Otherwise the whole status line becomes the error text.
    if (!(status.starts_with("HTTP/1.1 2") || status.starts_with("HTTP/1.0 2"))) {
      co_return handshakeError(*transport, errorf("http proxy: {}", status));
    }
    // The read may bring in more than the head. rn counts up to and including the blank line, so
    // if head holds 120 bytes and rn is 100, the last 20 are tunnel data and must reach the reader
    // first.
    std::string early = head.substr(rn);
    if (early.empty()) co_return std::move(transport);
    co_return StreamPtr(std::make_unique<PrefixedStream>(std::move(transport), std::move(early)));
  }

 private:
  std::string auth_;  // the Proxy-Authorization line, or empty
  std::string extraHeaders_;
};

}  // namespace

std::unique_ptr<Outbound> makeSocks(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                    TransportOptions t, std::string& unsupported) {
  std::string version = f.str("version");
  // An empty version counts as 5. The first reason found is kept, and the outbound is built even
  // so; the caller learns of the problem through `unsupported`.
  if (!version.empty() && version != "5" && unsupported.empty()) {
    unsupported = fmt::format("unsupported socks version: {}", version);
  }
  // The option may be written as a plain boolean or as an object, so both forms are looked at.
  if (f.boolean("udp_over_tcp") || f.object("udp_over_tcp").enabled()) {
    if (unsupported.empty()) unsupported = "unsupported feature: udp over tcp";
  }
  return std::make_unique<SocksOutbound>(o, d, std::move(t), f.str("username"), f.str("password"));
}

std::unique_ptr<Outbound> makeHttp(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                   TransportOptions t, std::string&) {
  std::string user = f.str("username"), password = f.str("password");
  std::string auth;
  if (!user.empty() || !password.empty()) {
    std::string plain = user + ":" + password;
    // Base64 turns each 3 bytes, or part of 3, into 4 characters: "user:pass" has 9 bytes and
    // gives 12. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
    // terminator.
    std::string encoded(4 * ((plain.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(n));
    auth = "Proxy-Authorization: Basic " + encoded + "\r\n";
  }
  std::string extra;
  if (FieldReader headers = f.object("headers"); headers.present()) {
    for (const auto& [name, value] : headers.value()->items()) {
      // A colon or line break in a name would start another field in the request.
      if (name.empty() || name.find_first_of("\r\n:") != std::string::npos) {
        headers.fail(name, "invalid header name");
      }
      // A header may list several values, and each becomes a line of its own under the same name.
      for (const auto& v : headers.strList(name)) {
        if (v.find_first_of("\r\n") != std::string::npos) {
          headers.fail(name, "invalid header value");
        }
        extra += fmt::format("{}: {}\r\n", name, v);
      }
    }
  }
  return std::make_unique<HttpOutbound>(o, d, std::move(t), std::move(auth), std::move(extra));
}

}  // namespace quillnet::engine::proxy
