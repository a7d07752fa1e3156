// "vmess" with AEAD headers (alter id 0). The request header is sealed under keys derived from
// the user id; the body is a chunk stream whose 2-byte sizes are masked with SHAKE128 of the
// body IV, each chunk sealed with the body key (security aes-128-gcm or chacha20-poly1305) or
// left plain (none). A chunk of no payload ends a direction. UDP: one packet per chunk, all to
// the first destination.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>

#include "engine/proto/crypto.h"
#include "engine/proto/protocols.h"
#include "engine/proto/vmess_kdf.h"

namespace quillnet::engine::proxy {
namespace {

// 8064 bytes. With the 2-byte size and a 16-byte tag a full chunk is 8082 bytes, which stays under
// 8 KiB.
constexpr std::size_t kMaxPayload = 8 * 1024 - 128;
constexpr uint8_t kOptionChunkStream = 0x01, kOptionChunkMasking = 0x04;

// The values are sent as they are in the low half of a request header byte, so they must not be
// renumbered.
enum class Security : uint8_t { Aes128Gcm = 3, ChaCha20Poly1305 = 4, None = 5 };

std::unique_ptr<Aead> bodyCipher(Security security, const uint8_t* key16) {
  if (security == Security::Aes128Gcm) return std::make_unique<Aead>(AeadKind::Aes128Gcm, key16);
  if (security == Security::ChaCha20Poly1305) {
    std::string_view key(reinterpret_cast<const char*>(key16), 16);
    // ChaCha20-Poly1305 needs 32 bytes of key but the protocol supplies 16. The full key is the
    // MD5 of those 16 followed by the MD5 of that digest.
    Bytes full = md5(key);
    Bytes second = md5(asText(full));
    full.insert(full.end(), second.begin(), second.end());
    return std::make_unique<Aead>(AeadKind::ChaCha20Poly1305, full.data());
  }
  return nullptr;
}

// One direction of the chunk stream.
struct ChunkCodec {
  std::unique_ptr<Aead> aead;  // null for security "none"
  Shake128 mask;
  uint8_t nonce[12] = {};
  uint16_t count = 0;

  ChunkCodec(Security security, const uint8_t* key, const uint8_t* iv)
      : aead(bodyCipher(security, key)), mask(iv, 16) {
    std::memcpy(nonce, iv, 12);
  }
  std::size_t overhead() const { return aead ? Aead::kTagSize : 0; }
  // Called once before each chunk. The counter fills the first two bytes, high byte first, and the
  // other ten stay those of the IV. The first chunk uses 0.
  void nextNonce() {
    nonce[0] = static_cast<uint8_t>(count >> 8);
    nonce[1] = static_cast<uint8_t>(count);
    ++count;
  }
};

// Sending uses the key and IV chosen by the client, receiving uses values hashed from them.
// writer_ is ready at once, while reader_ appears when the response header has been opened.
class VmessStream final : public ChunkStream {
 public:
  VmessStream(StreamPtr inner, Security security, const uint8_t* key, const uint8_t* iv,
              uint8_t responseV)
      : ChunkStream(std::move(inner), kMaxPayload),
        security_(security),
        writer_(security, key, iv),
        responseV_(responseV) {
    // The first 16 bytes of each SHA-256 digest serve the other direction, so the two directions
    // do not share a key.
    auto k = sha256(std::string_view(reinterpret_cast<const char*>(key), 16));
    auto v = sha256(std::string_view(reinterpret_cast<const char*>(iv), 16));
    std::memcpy(responseKey_, k.data(), 16);
    std::memcpy(responseIv_, v.data(), 16);
  }

  // The header goes out as it is, outside the chunk framing, and must be sent before any payload.
  awaitable<error_code> sendHeader(const Bytes& header) {
    co_return co_await writeAll(asio::buffer(header));
  }

 protected:
  // Reports how many bytes are needed, an error, or the payload size of a complete chunk. It may
  // run several times for one chunk as data arrives, so what was already decoded is kept in
  // members.
  ChunkHead parseChunk() override {
    if (!reader_) {
      if (auto head = parseResponseHeader(); head.ec || head.need > 0) return head;
    }
    if (!pending_) {
      if (buffered() < 2) return {.need = 2};
      // The mask advances with each call, so it is drawn once per chunk and the result is stored
      // in pending_. Drawing again after a short read would put all later sizes out of step.
      std::size_t size = (std::size_t{peek()[0]} << 8 | peek()[1]) ^ reader_->mask.next16();
      consume(2);
      // A size below the tag length would wrap around in the subtraction further down. A size
      // equal to it means no payload, the end of the direction.
      if (size < reader_->overhead()) return {.ec = asio::error::invalid_argument};
      pending_ = size;
    }
    if (buffered() < *pending_) return {.need = *pending_};
    return {.payload = *pending_ - reader_->overhead()};
  }

  // Runs after parseChunk has found the chunk complete. Clearing pending_ makes the next parse
  // read a new size.
  bool openChunk(uint8_t* target, std::size_t payload) override {
    pending_.reset();
    reader_->nextNonce();
    if (reader_->aead) {
      // A failed tag check returns false, with the chunk left unconsumed.
      if (!reader_->aead->open(reader_->nonce, peek(), payload, target)) return false;
    } else if (payload > 0) {
      std::memcpy(target, peek(), payload);
    }
    consume(payload + reader_->overhead());
    return true;
  }

  // Appends one chunk to what out already holds. The size covers the tag: 8064 bytes of payload
  // give 8080, or 0x1f90 before masking. The pointer into out is taken after the resize, which may
  // move the data.
  void sealChunk(Bytes& out, const uint8_t* data, std::size_t n) override {
    std::size_t size = n + writer_.overhead();
    std::size_t at = out.size();
    out.resize(at + 2 + size);
    uint16_t masked = static_cast<uint16_t>(size) ^ writer_.mask.next16();
    out[at] = static_cast<uint8_t>(masked >> 8);
    out[at + 1] = static_cast<uint8_t>(masked);
    writer_.nextNonce();
    if (writer_.aead) {
      writer_.aead->seal(writer_.nonce, data, n, out.data() + at + 2);
    } else {
      std::memcpy(out.data() + at + 2, data, n);
    }
  }

 private:
  // The sealed response header: its length, then the header. Sets `reader_` once it is read.
  ChunkHead parseResponseHeader() {
    std::string_view key(reinterpret_cast<const char*>(responseKey_), 16);
    std::string_view iv(reinterpret_cast<const char*>(responseIv_), 16);
    if (!headerSize_) {
      // Two sealed length bytes and their tag, 18 in all. Nothing is consumed before they are
      // complete, so the call can simply be repeated.
      if (buffered() < 2 + Aead::kTagSize) return {.need = 2 + Aead::kTagSize};
      auto lenKey = vmessKdf(key, {"AEAD Resp Header Len Key"});
      auto lenNonce = vmessKdf(iv, {"AEAD Resp Header Len IV"});
      uint8_t len[2];
      if (!Aead(AeadKind::Aes128Gcm, lenKey.data()).open(lenNonce.data(), peek(), 2, len)) {
        return {.ec = asio::error::access_denied};
      }
      consume(2 + Aead::kTagSize);
      // Kept across calls, because the sealed length is consumed here while the header itself may
      // not have arrived yet.
      headerSize_ = std::size_t{len[0]} << 8 | len[1];
    }
    std::size_t size = *headerSize_;
    if (buffered() < size + Aead::kTagSize) return {.need = size + Aead::kTagSize};
    // One spare byte keeps the buffer from being empty when the length is 0, so header[0] can be
    // read.
    Bytes header(size + 1);
    auto headKey = vmessKdf(key, {"AEAD Resp Header Key"});
    auto headNonce = vmessKdf(iv, {"AEAD Resp Header IV"});
    if (!Aead(AeadKind::Aes128Gcm, headKey.data())
             .open(headNonce.data(), peek(), size, header.data())) {
      return {.ec = asio::error::access_denied};
    }
    consume(size + Aead::kTagSize);
    // The first byte must repeat the random one from the request, which ties this response to it.
    if (size < 4 || header[0] != responseV_) return {.ec = asio::error::access_denied};
    // Built last, since a reader_ tells parseChunk that the header is done. The body starts with
    // fresh mask and nonce state.
    reader_ = std::make_unique<ChunkCodec>(security_, responseKey_, responseIv_);
    return {};
  }

  Security security_;
  ChunkCodec writer_;
  std::unique_ptr<ChunkCodec> reader_;  // once the response header is read
  uint8_t responseKey_[16], responseIv_[16];
  uint8_t responseV_;
  std::optional<std::size_t> pending_;     // size of a chunk whose length was read
  std::optional<std::size_t> headerSize_;  // of the response header, once its length was read
};

// The XOR comes before the multiplication, as FNV-1a requires, and the product is meant to wrap at
// 32 bits.
uint32_t fnv1a(const uint8_t* data, std::size_t n) {
  uint32_t h = 0x811c9dc5;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 0x01000193;
  }
  return h;
}

class VmessOutbound final : public CommandOutbound {
 public:
  VmessOutbound(const OutboundOptions& o, Dialer& d, TransportOptions t,
                std::array<uint8_t, 16> uuid, Security security)
      : CommandOutbound(o.type, o.tag, d, std::move(t), false), security_(security) {
    std::string id(reinterpret_cast<const char*>(uuid.data()), uuid.size());
    // Hashes the 16 raw bytes of the id, not its text form, followed by a fixed string that must
    // match the server's.
    auto key = md5(id + "c48619fe-8f02-49e0-b9e9-edf763e17e21");
    std::memcpy(cmdKey_.data(), key.data(), 16);
  }

 protected:
  // Builds the plain header, seals it and sends it without waiting for an answer. Key, IV and
  // response byte are new for each connection. The stream receives the same values, so it can
  // decode what the server sends back.
  awaitable<Result<StreamPtr>> open(StreamPtr transport, uint8_t command,
                                    const Destination& to) override {
    uint8_t iv[16], key[16], v;
    randomBytes(iv, sizeof(iv));
    randomBytes(key, sizeof(key));
    randomBytes(&v, 1);
    uint8_t padding = 0;
    randomBytes(&padding, 1);
    // 0 to 15 bytes of padding, as the length must fit in half a byte.
    padding &= 0x0f;
    Bytes header;
    header.reserve(128);
    header.push_back(1);  // version
    header.insert(header.end(), iv, iv + 16);
    header.insert(header.end(), key, key + 16);
    header.push_back(v);
    header.push_back(kOptionChunkStream | kOptionChunkMasking);
    // Padding length in the high half, security in the low: 5 and 3 give 0x53.
    header.push_back(static_cast<uint8_t>(padding << 4 | static_cast<uint8_t>(security_)));
    header.push_back(0);
    header.push_back(command);
    if (auto status = appendV2rayAddress(header, to); !status.ok()) {
      transport->close();
      co_return wrapError("vmess", status.error());
    }
    std::size_t at = header.size();
    header.resize(at + padding);
    randomBytes(header.data() + at, padding);
    // Covers everything so far, padding included, so it has to come after the padding is filled
    // in. It is appended high byte first.
    uint32_t check = fnv1a(header.data(), header.size());
    for (int i = 3; i >= 0; --i) header.push_back(static_cast<uint8_t>(check >> (8 * i)));

    // The transport belongs to the stream from here on, so a later failure closes the stream
    // instead.
    auto stream = std::make_unique<VmessStream>(std::move(transport), security_, key, iv, v);
    // Datagrams travel one per chunk.
    if (command == kCommandUdp) stream->keepChunkBoundaries();
    Bytes sealed = sealRequestHeader(header, static_cast<int64_t>(std::time(nullptr)));
    if (auto ec = co_await stream->sendHeader(sealed); ec) {
      stream->close();
      co_return errorf("vmess: {}", ec.message());
    }
    co_return StreamPtr(std::move(stream));
  }

 private:
  // The result is the auth id (16 bytes), the sealed length (18), the nonce (8) and the sealed
  // header with its tag. A header of 60 bytes becomes 16 + 18 + 8 + 76 = 118.
  Bytes sealRequestHeader(const Bytes& header, int64_t now) {
    // Made from the current time, so it is computed for each request and not stored.
    std::array<uint8_t, 16> authId = vmessAuthId(cmdKey_, now);
    uint8_t nonce[8];
    randomBytes(nonce, sizeof(nonce));
    std::string_view cmdKey(reinterpret_cast<const char*>(cmdKey_.data()), 16);
    std::string_view auth(reinterpret_cast<const char*>(authId.data()), 16);
    std::string_view conn(reinterpret_cast<const char*>(nonce), 8);
    // The label separates the four results, while the auth id and nonce make them differ between
    // requests. The nonce travels in the clear because the server needs it to derive the same
    // keys.
    auto lenKey = vmessKdf(cmdKey, {"VMess Header AEAD Key_Length", auth, conn});
    auto lenNonce = vmessKdf(cmdKey, {"VMess Header AEAD Nonce_Length", auth, conn});
    auto headKey = vmessKdf(cmdKey, {"VMess Header AEAD Key", auth, conn});
    auto headNonce = vmessKdf(cmdKey, {"VMess Header AEAD Nonce", auth, conn});
    Bytes out(authId.begin(), authId.end());
    uint8_t len[2] = {static_cast<uint8_t>(header.size() >> 8),
                      static_cast<uint8_t>(header.size())};
    out.resize(16 + 2 + Aead::kTagSize);
    // The auth id is passed as additional data to both seals, so a length or header moved behind
    // another id does not open.
    Aead(AeadKind::Aes128Gcm, lenKey.data())
        .seal(lenNonce.data(), len, 2, out.data() + 16, authId.data(), authId.size());
    out.insert(out.end(), nonce, nonce + 8);
    std::size_t at = out.size();
    out.resize(at + header.size() + Aead::kTagSize);
    Aead(AeadKind::Aes128Gcm, headKey.data())
        .seal(headNonce.data(), header.data(), header.size(), out.data() + at, authId.data(),
              authId.size());
    return out;
  }

  std::array<uint8_t, 16> cmdKey_;
  Security security_;
};

}  // namespace

std::unique_ptr<Outbound> makeVmess(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                    TransportOptions t, std::string& unsupported) {
  auto uuid = readUuid(f);
  // Keeps the first reason, so the order of the checks decides which one is reported.
  auto note = [&](std::string text) {
    if (unsupported.empty()) unsupported = std::move(text);
  };
  if (f.integer("alter_id", 0, 65535) != 0) note("unsupported vmess alter id: legacy headers");
  if (f.boolean("authenticated_length")) note("unsupported vmess feature: authenticated length");
  if (std::string enc = f.str("packet_encoding"); !enc.empty()) {
    note(fmt::format("unsupported packet encoding: {}", enc));
  }
  std::string name = f.str("security");
  Security security = Security::Aes128Gcm;
  // An empty name and "auto" both mean AES-128-GCM.
  if (name.empty() || name == "auto" || name == "aes-128-gcm") {
    security = Security::Aes128Gcm;
  } else if (name == "chacha20-poly1305") {
    security = Security::ChaCha20Poly1305;
  } else if (name == "none") {
    security = Security::None;
  } else {
    // The default from above stays in place, so the outbound can still be built while the caller
    // learns of the unknown name.
    note(fmt::format("unsupported vmess security: {}", name));
  }
  return std::make_unique<VmessOutbound>(o, d, std::move(t), uuid, security);
}

}  // namespace quillnet::engine::proxy
