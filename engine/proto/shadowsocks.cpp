// "shadowsocks" with the AEAD methods: aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305.
// TCP: a salt, then chunks of [sealed 2-byte length][sealed payload]; the first chunk is the
// destination address. UDP: each packet is a salt and the sealed [address][payload].

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "engine/proto/crypto.h"
#include "engine/proto/protocols.h"

namespace quillnet::engine::proxy {
namespace {

// 0x3fff is 16383, the largest payload in one TCP chunk. It serves both as the limit handed to
// ChunkStream and as the mask on received lengths, so the top two bits of a length are ignored.
constexpr std::size_t kMaxChunk = 0x3fff;
constexpr std::string_view kSubkeyInfo = "ss-subkey";

struct Method {
  AeadKind kind;
  // Also the length of the derived subkey, so a single number sizes the master key, the salt and
  // the HKDF output.
  std::size_t keySize;  // also the salt size
};

// Names match exactly, case included. An empty result makes makeShadowsocks record the method as
// unsupported.
std::optional<Method> findMethod(std::string_view name) {
  if (name == "aes-128-gcm") return Method{AeadKind::Aes128Gcm, 16};
  if (name == "aes-256-gcm") return Method{AeadKind::Aes256Gcm, 32};
  if (name == "chacha20-ietf-poly1305") return Method{AeadKind::ChaCha20Poly1305, 32};
  return std::nullopt;
}

// Derives a subkey from the master key and a salt with HKDF-SHA1. Each TCP direction and each UDP
// packet has its own salt and so its own subkey, which is why their nonces can all start at zero.
// The salt must hold keySize readable bytes.
std::unique_ptr<Aead> sessionCipher(const Method& m, const Bytes& key, const uint8_t* salt) {
  auto subkey = hkdfSha1(key.data(), key.size(), salt, m.keySize, kSubkeyInfo, m.keySize);
  return std::make_unique<Aead>(m.kind, subkey.data());
}

// One TCP connection. sendHeader must run before anything is written, because it creates the
// writer_ that sealChunk uses. The reading side sets itself up later, in parseChunk, once the
// server's salt has arrived.
class SsStream final : public ChunkStream {
 public:
  SsStream(StreamPtr inner, Method method, const Bytes& key)
      : ChunkStream(std::move(inner), kMaxChunk), method_(method), key_(key) {}

  // Sends the salt and the destination chunk.
  awaitable<error_code> sendHeader(const Destination& to) {
    Bytes address;
    if (!appendSocksAddress(address, to).ok()) co_return asio::error::invalid_argument;
    Bytes header(method_.keySize);
    randomBytes(header.data(), header.size());
    writer_ = sessionCipher(method_, key_, header.data());
    // sealChunk appends, so the salt stays in clear at the front and both go out in one write.
    // This uses up write nonces 0 and 1, and the first data chunk starts at 2.
    sealChunk(header, address.data(), address.size());
    co_return co_await writeAll(asio::buffer(header));
  }

 protected:
  // Reports what the buffered bytes allow: a need, which is the total that must be buffered and
  // not the shortfall, a payload ready for openChunk, or an error. It can be called again at any
  // point, since reader_ and pending_ remember the parts already consumed.
  ChunkHead parseChunk() override {
    if (!reader_) {
      if (buffered() < method_.keySize) return {.need = method_.keySize};
      reader_ = sessionCipher(method_, key_, peek());
      consume(method_.keySize);
    }
    for (;;) {
      if (!pending_) {
        if (buffered() < 2 + Aead::kTagSize) return {.need = 2 + Aead::kTagSize};
        uint8_t len[2];
        if (!reader_->open(readNonce_, peek(), 2, len)) return {.ec = asio::error::access_denied};
        incrementNonce(readNonce_, sizeof(readNonce_));
        consume(2 + Aead::kTagSize);
        // The length is big-endian: bytes 0x01 0x2c give 300, so 300 bytes plus the tag must be
        // buffered next. It is kept because its bytes are consumed and its nonce is spent, so it
        // can't be opened a second time.
        pending_ = (std::size_t{len[0]} << 8 | len[1]) & kMaxChunk;
      }
      if (buffered() < *pending_ + Aead::kTagSize) return {.need = *pending_ + Aead::kTagSize};
      if (*pending_ > 0) return {.payload = *pending_};
      // A zero-length chunk is not sent by servers, and would read as the end: skipped.
      uint8_t none[1];
      // Even an empty chunk carries a tag and takes a nonce, so it has to be opened to keep later
      // chunks in step. openChunk also clears pending_, which sends the loop on to the next
      // length.
      if (!openChunk(none, 0)) return {.ec = asio::error::access_denied};
    }
  }

  bool openChunk(uint8_t* target, std::size_t payload) override {
    pending_.reset();
    if (!reader_->open(readNonce_, peek(), payload, target)) return false;
    incrementNonce(readNonce_, sizeof(readNonce_));
    consume(payload + Aead::kTagSize);
    return true;
  }

  // Appends one chunk to out, leaving what is already there. Length and payload are sealed
  // separately, each with its own tag and nonce, in the order the reader opens them. With 16-byte
  // tags, 5 bytes of data take 2 + 16 + 5 + 16 = 39.
  void sealChunk(Bytes& out, const uint8_t* data, std::size_t n) override {
    std::size_t at = out.size();
    out.resize(at + 2 + Aead::kTagSize + n + Aead::kTagSize);
    uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    writer_->seal(writeNonce_, len, 2, out.data() + at);
    incrementNonce(writeNonce_, sizeof(writeNonce_));
    writer_->seal(writeNonce_, data, n, out.data() + at + 2 + Aead::kTagSize);
    incrementNonce(writeNonce_, sizeof(writeNonce_));
  }

 private:
  Method method_;
  const Bytes& key_;  // owned by the outbound, which outlives its connections
  std::unique_ptr<Aead> writer_, reader_;
  // Little more than counters: each advances once per sealed or opened piece, so twice per chunk,
  // and must stay in step with the peer's.
  uint8_t writeNonce_[12] = {}, readNonce_[12] = {};
  std::optional<std::size_t> pending_;  // payload size of a chunk whose length was read
};

// Carries UDP through the server. Packets stand alone: each has its own salt and cipher, so loss
// or reordering doesn't affect the others.
class SsPacketConn final : public PacketConn {
 public:
  SsPacketConn(PacketConnPtr inner, Method method, const Bytes& key, Destination server)
      : inner_(std::move(inner)), method_(method), key_(key), server_(std::move(server)) {}

  awaitable<Result<std::size_t>> receiveFrom(asio::mutable_buffer buffer,
                                             Destination& from) override {
    for (;;) {
      Destination sender;
      auto n = co_await inner_->receiveFrom(asio::buffer(packet_), sender);
      if (!n.ok()) co_return n.error();
      // Packets that do not open under our key are not from our server: dropped.
      if (*n < method_.keySize + Aead::kTagSize) continue;
      std::size_t size = *n - method_.keySize - Aead::kTagSize;
      auto cipher = sessionCipher(method_, key_, packet_.data());
      const uint8_t zero[12] = {};
      uint8_t* plain = packet_.data() + method_.keySize;
      // Decrypts in place. With aes-128-gcm, a 100-byte packet leaves 100 - 16 - 16 = 68 bytes; an
      // IPv4 address takes 7 of them and the payload 61.
      if (!cipher->open(zero, plain, size, plain)) continue;
      Destination source;
      auto used = parseSocksAddress(plain, size, source);
      if (!used.ok() || *used == 0) continue;
      // A payload larger than the caller's buffer is cut to fit, and the returned count is the
      // shortened one.
      std::size_t payload = std::min(buffer.size(), size - *used);
      std::memcpy(buffer.data(), plain + *used, payload);
      // The caller gets the remote address sealed inside the packet, not sender, which is only the
      // hop the packet came from.
      from = std::move(source);
      co_return payload;
    }
  }

  awaitable<Status> sendTo(asio::const_buffer buffer, const Destination& to) override {
    Bytes packet(method_.keySize);
    randomBytes(packet.data(), packet.size());
    if (auto status = appendSocksAddress(packet, to); !status.ok()) co_return status;
    auto* p = static_cast<const uint8_t*>(buffer.data());
    packet.insert(packet.end(), p, p + buffer.size());
    // Counts address and payload without the salt, so it must be taken before the packet grows by
    // the tag.
    std::size_t size = packet.size() - method_.keySize;
    packet.resize(packet.size() + Aead::kTagSize);
    auto cipher = sessionCipher(method_, key_, packet.data());
    // A fixed nonce works because the random salt gives this packet a subkey of its own, used for
    // one seal.
    const uint8_t zero[12] = {};
    uint8_t* plain = packet.data() + method_.keySize;
    cipher->seal(zero, plain, size, plain);
    // The datagram goes to the server; the real destination travels inside it.
    co_return co_await inner_->sendTo(asio::buffer(packet), server_);
  }

  void close() override { inner_->close(); }

 private:
  PacketConnPtr inner_;
  Method method_;
  const Bytes& key_;
  Destination server_;
  // Shared by all calls of receiveFrom, which decrypts in it, so only one receive may be in
  // progress at a time. The size covers the largest UDP datagram.
  std::array<uint8_t, 65536> packet_;
};

// Holds the master key that its streams and packet connections refer to without copying.
class SsOutbound final : public ProxyOutbound {
 public:
  SsOutbound(const OutboundOptions& o, Dialer& d, TransportOptions t, Method method, Bytes key)
      : ProxyOutbound(o.type, o.tag, d, std::move(t)), method_(method), key_(std::move(key)) {}

 protected:
  awaitable<Result<StreamPtr>> connect(StreamPtr transport, const Destination& to) override {
    auto stream = std::make_unique<SsStream>(std::move(transport), method_, key_);
    if (auto ec = co_await stream->sendHeader(to); ec) {
      stream->close();
      co_return errorf("shadowsocks: {}", ec.message());
    }
    co_return StreamPtr(std::move(stream));
  }

  // The destination is unused, since every packet names its own.
  awaitable<Result<PacketConnPtr>> connectPacket(const Destination&) override {
    auto inner = co_await dialer_.listenPacket(transport_.server);
    if (!inner.ok()) co_return inner.error();
    co_return PacketConnPtr(
        std::make_unique<SsPacketConn>(std::move(*inner), method_, key_, transport_.server));
  }

 private:
  Method method_;
  Bytes key_;
};

}  // namespace

// Builds the outbound from its options. The first unsupported feature found is the one reported,
// as later checks leave a filled-in text alone, and an outbound is still built in that case.
std::unique_ptr<Outbound> makeShadowsocks(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                          TransportOptions t, std::string& unsupported) {
  std::string name = f.str("method");
  if (name.empty()) f.fail("method", "missing method");
  std::string password = f.str("password");
  if (!f.str("plugin").empty() && unsupported.empty()) {
    unsupported = fmt::format("unsupported shadowsocks plugin: {}", f.str("plugin"));
  }
  if ((f.boolean("udp_over_tcp") || f.object("udp_over_tcp").enabled()) && unsupported.empty()) {
    unsupported = "unsupported feature: udp over tcp";
  }
  auto method = findMethod(name);
  if (!method) {
    // Stream ciphers and the 2022 methods: never carried as something else.
    if (unsupported.empty()) unsupported = fmt::format("unsupported shadowsocks method: {}", name);
    // Only gives the code below a valid key size to work with; the method is already reported as
    // unsupported.
    method = Method{AeadKind::Aes128Gcm, 16};
  } else if (password.empty()) {
    f.fail("password", "missing password");
  }
  // The master key: OpenSSL's EVP_BytesToKey with MD5, as every shadowsocks implementation.
  Bytes key(method->keySize);
  // The cipher only tells EVP_BytesToKey how long the key is, so the AES-256 one also serves
  // chacha20. MD5 yields 16 bytes, so a 32-byte key takes two chained digests.
  const EVP_CIPHER* cipher = method->keySize == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  EVP_BytesToKey(cipher, EVP_md5(), nullptr, reinterpret_cast<const uint8_t*>(password.data()),
                 static_cast<int>(password.size()), 1, key.data(), nullptr);
  return std::make_unique<SsOutbound>(o, d, std::move(t), *method, std::move(key));
}

}  // namespace quillnet::engine::proxy
