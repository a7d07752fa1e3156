// "trojan": after the transport (TLS as a rule), the hex SHA-224 of the password, CRLF, a command
// (1 connect, 3 UDP associate), the destination and CRLF. UDP packets then travel in the stream
// as [address][2-byte length][CRLF][payload].

#include <fmt/format.h>

#include <cstring>

#include "engine/proto/crypto.h"
#include "engine/proto/protocols.h"

namespace quillnet::engine::proxy {
namespace {

// Carries datagrams over one stream. Nothing but the length fields separates them, so each receive
// must take exactly one whole packet or the next would start in the wrong place.
class TrojanPacketConn final : public PacketConn {
 public:
  explicit TrojanPacketConn(StreamPtr stream) : stream_(std::move(stream)) {}

  // Reads in three steps: two bytes to learn the address length, then the rest of the header, then
  // the payload. Calls must not overlap, since they would take bytes from each other's packet.
  awaitable<Result<std::size_t>> receiveFrom(asio::mutable_buffer buffer,
                                             Destination& from) override {
    // [type][address][port][length][CRLF]: the address's own length is known after two bytes.
    std::array<uint8_t, 1 + 1 + 255 + 2 + 4> head{};
    auto [e1, n1] =
        co_await asio::async_read(*stream_, asio::buffer(head.data(), 2), kUseAwaitable);
    if (e1) co_return Error(e1.message());
    // Type, address and port together. IPv4 gives 7; a name of 11 characters gives 2 + 11 + 2 =
    // 15, the 2 in front being the type and the length byte. Zero marks an unknown type.
    std::size_t addressLen = head[0] == 1   ? 1 + 4 + 2
                             : head[0] == 4 ? 1 + 16 + 2
                             : head[0] == 3 ? 2 + std::size_t{head[1]} + 2
                                            : 0;
    if (addressLen == 0) co_return Error("trojan: malformed packet");
    // Two bytes of the address are already in head, and 4 more follow it for length and CRLF: for
    // IPv4 that is 7 - 2 + 4 = 9.
    auto [e2, n2] = co_await asio::async_read(
        *stream_, asio::buffer(head.data() + 2, addressLen - 2 + 4), kUseAwaitable);
    if (e2) co_return Error(e2.message());
    Destination source;
    auto used = parseSocksAddress(head.data(), addressLen, source);
    // The parser must agree on the length, because tail is placed by it.
    if (!used.ok() || *used != addressLen) co_return Error("trojan: malformed packet");
    const uint8_t* tail = head.data() + addressLen;
    if (tail[2] != '\r' || tail[3] != '\n') co_return Error("trojan: malformed packet");
    std::size_t size = std::size_t{tail[0]} << 8 | tail[1];
    payload_.resize(size);
    // The whole payload is read even if the caller's buffer is smaller. With 1400 bytes sent and
    // room for 1000, the last 400 are dropped here and do not stay in the stream.
    auto [e3, n3] = co_await asio::async_read(*stream_, asio::buffer(payload_), kUseAwaitable);
    if (e3) co_return Error(e3.message());
    std::size_t n = std::min(size, buffer.size());
    std::memcpy(buffer.data(), payload_.data(), n);
    from = std::move(source);
    co_return n;
  }

  awaitable<Status> sendTo(asio::const_buffer buffer, const Destination& to) override {
    // The length field has two bytes, so 65535 is the most it can express.
    if (buffer.size() > 0xffff) co_return Error("packet too large");
    Bytes packet;
    if (auto status = appendSocksAddress(packet, to); !status.ok()) co_return status;
    // High byte first: 1400 is sent as 0x05 0x78.
    packet.push_back(static_cast<uint8_t>(buffer.size() >> 8));
    packet.push_back(static_cast<uint8_t>(buffer.size()));
    packet.push_back('\r');
    packet.push_back('\n');
    auto* p = static_cast<const uint8_t*>(buffer.data());
    packet.insert(packet.end(), p, p + buffer.size());
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(packet), kUseAwaitable);
    if (ec) co_return Error(ec.message());
    co_return Status();
  }

  void close() override { stream_->close(); }

 private:
  StreamPtr stream_;
  Bytes payload_;
};

class TrojanOutbound final : public ProxyOutbound {
 public:
  TrojanOutbound(const OutboundOptions& o, Dialer& d, TransportOptions t, std::string key)
      : ProxyOutbound(o.type, o.tag, d, std::move(t)), key_(std::move(key)) {}

 protected:
  // Returns as soon as the request is written, for the protocol has no reply to it. A wrong
  // password therefore does not show up here.
  awaitable<Result<StreamPtr>> connect(StreamPtr transport, const Destination& to) override {
    if (auto status = co_await sendRequest(*transport, 1, to); !status.ok()) {
      transport->close();
      co_return status.error();
    }
    co_return std::move(transport);
  }

  // The destination goes into the opening request, but each packet later carries its own, so one
  // connection can serve several peers.
  awaitable<Result<PacketConnPtr>> connectPacket(const Destination& to) override {
    auto transport = co_await openTransport();
    if (!transport.ok()) co_return transport.error();
    if (auto status = co_await sendRequest(**transport, 3, to); !status.ok()) {
      (*transport)->close();
      co_return status.error();
    }
    co_return PacketConnPtr(std::make_unique<TrojanPacketConn>(std::move(*transport)));
  }

 private:
  awaitable<Status> sendRequest(Stream& s, uint8_t command, const Destination& to) {
    // The key is 56 characters of text, not 28 raw bytes. With an IPv4 target the request is 56 +
    // 2 + 1 + 7 + 2 = 68 bytes, sent in one write.
    Bytes request(key_.begin(), key_.end());
    request.insert(request.end(), {'\r', '\n', command});
    if (auto status = appendSocksAddress(request, to); !status.ok()) {
      co_return wrapError("trojan", status.error());
    }
    request.insert(request.end(), {'\r', '\n'});
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(request), kUseAwaitable);
    if (ec) co_return errorf("trojan: {}", ec.message());
    co_return Status();
  }

  std::string key_;  // hex SHA-224 of the password
};

}  // namespace

std::unique_ptr<Outbound> makeTrojan(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                     TransportOptions t, std::string&) {
  std::string password = f.str("password");
  if (password.empty()) f.fail("password", "missing password");
  std::string key;
  // Two digits per byte, so 0x0a becomes "0a"; without the padding the key would come out short.
  for (uint8_t b : sha224(password)) key += fmt::format("{:02x}", b);
  return std::make_unique<TrojanOutbound>(o, d, std::move(t), std::move(key));
}

}  // namespace quillnet::engine::proxy
