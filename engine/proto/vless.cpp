// "vless" without flow: [version 0][uuid][no add-ons][command 1 TCP / 2 UDP][destination], then
// the payload. The server's reply begins with [version][add-on length][add-ons]. UDP packets
// travel in the stream with a 2-byte length each, all to the first destination.

#include <fmt/format.h>

#include <cstring>

#include "engine/proto/protocols.h"

namespace quillnet::engine::proxy {
namespace {

// Strips the server's reply header on the first read. The header is not awaited when the
// connection opens, so the client can send payload before the server has answered.
class VlessStream final : public CoStream {
 public:
  VlessStream(StreamPtr inner) : CoStream(std::move(inner)) {}

  // Past the reply header the stream is the transport's own: reads and writes go straight to it,
  // without a coroutine per operation.
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    // Bytes that came in together with the reply header are still buffered and must be delivered
    // first, so the direct path opens once the buffer is empty. Empty reads are left to the base
    // class.
    if (replied_ && buffered() == 0 && buffer.size() > 0) {
      return inner_->readSome(buffer, std::move(handler));
    }
    CoStream::readSome(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    // Writing does not depend on the reply, so this path is open from the start.
    if (buffer.size() > 0) return inner_->writeSome(buffer, std::move(handler));
    CoStream::writeSome(buffer, std::move(handler));
  }

 protected:
  awaitable<IoResult> doRead(asio::mutable_buffer buffer) override {
    if (!replied_) {
      // need() counts from the start of the buffer and nothing is consumed until the header is
      // complete. With 3 bytes of add-ons the second call asks for 5, not for 3 more.
      if (auto ec = co_await need(2); ec) co_return IoResult{ec, 0};
      if (peek()[0] != 0) co_return IoResult{asio::error::invalid_argument, 0};
      // The add-ons are skipped unread, but their length must be honoured or they would be taken
      // for payload.
      std::size_t addons = peek()[1];
      if (auto ec = co_await need(2 + addons); ec) co_return IoResult{ec, 0};
      consume(2 + addons);
      replied_ = true;
    }
    co_return co_await readThrough(buffer);
  }

  awaitable<IoResult> doWrite(asio::const_buffer buffer) override {
    co_return co_await inner_->async_write_some(buffer, kUseAwaitable);
  }

 private:
  bool replied_ = false;
};

class VlessOutbound final : public CommandOutbound {
 public:
  VlessOutbound(const OutboundOptions& o, Dialer& d, TransportOptions t,
                std::array<uint8_t, 16> uuid)
      : CommandOutbound(o.type, o.tag, d, std::move(t), true), uuid_(uuid) {}

 protected:
  // Owns the transport and closes it on failure. Success means that the request was written, not
  // that the server accepted it: a refusal shows up on a later read or write.
  awaitable<Result<StreamPtr>> open(StreamPtr transport, uint8_t command,
                                    const Destination& to) override {
    Bytes request;
    request.reserve(64);
    request.push_back(0);  // version
    request.insert(request.end(), uuid_.begin(), uuid_.end());
    // Length of the add-ons, of which there are none. The command and destination follow after 19
    // fixed bytes.
    request.push_back(0);
    request.push_back(command);
    if (auto status = appendV2rayAddress(request, to); !status.ok()) {
      transport->close();
      co_return wrapError("vless", status.error());
    }
    auto [ec, n] = co_await asio::async_write(*transport, asio::buffer(request), kUseAwaitable);
    if (ec) {
      transport->close();
      co_return errorf("vless: {}", ec.message());
    }
    co_return StreamPtr(std::make_unique<VlessStream>(std::move(transport)));
  }

 private:
  std::array<uint8_t, 16> uuid_;
};

}  // namespace

// Also used by makeVmess. Hyphens are dropped wherever they stand, so the plain form of 32 digits
// is accepted as well as the usual one.
std::array<uint8_t, 16> readUuid(const FieldReader& f) {
  std::string text = f.str("uuid");
  std::string hex;
  for (char c : text) {
    if (c != '-') hex.push_back(c);
  }
  std::array<uint8_t, 16> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The loop below indexes 32 digits, so the length is checked before it.
  if (hex.size() != 32) f.fail("uuid", "invalid uuid");
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    // -1 marks a character that is not a hex digit and must be caught before the halves are
    // joined. For "b8" they are 11 and 8, giving 11 << 4 | 8 = 184.
    if (hi < 0 || lo < 0) f.fail("uuid", "invalid uuid");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::unique_ptr<Outbound> makeVless(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                    TransportOptions t, std::string& unsupported) {
  auto uuid = readUuid(f);
  // The first reason found is kept, so a flow hides a packet encoding that is unsupported too.
  if (std::string flow = f.str("flow"); !flow.empty() && unsupported.empty()) {
    unsupported = fmt::format("unsupported vless flow: {}", flow);
  }
  if (std::string enc = f.str("packet_encoding"); !enc.empty() && unsupported.empty()) {
    unsupported = fmt::format("unsupported packet encoding: {}", enc);
  }
  return std::make_unique<VlessOutbound>(o, d, std::move(t), uuid);
}

}  // namespace quillnet::engine::proxy
