#include "provider/qcrypto.h"

#include <openssl/evp.h>

#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace quillnet::provider {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

// Builds a GCM context for the key and nonce, for sealing (encrypt) or opening.
Result<CipherCtx> makeGcm(const std::string& key, const std::string& nonce, bool encrypt) {
  if (key.size() != 16) return errorf("cipher: invalid key size {}", key.size());
  if (nonce.size() != kNonceSize) return errorf("cipher: invalid nonce size {}", nonce.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Error("cipher: cannot create context");
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                     static_cast<int>(kNonceSize), nullptr) != 1) {
    return Error("cipher: cannot set up gcm");
  }
  ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, n)
               : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, n);
  if (ok != 1) return Error("cipher: cannot set up gcm");
  return ctx;
}

constexpr int8_t kInvalid = -1;
constexpr int8_t kPad = -2;
constexpr int8_t kSkip = -3;

// For each place in a group of four characters, each character's share of the group's three
// bytes, laid out so that a 4-byte store writes them in order; the fourth (spare) byte is set
// only for characters that are not plain base64.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr uint32_t kSpareByte = kLittleEndian ? 0xFF000000u : 0x000000FFu;
constexpr uint32_t packGroup(uint32_t b0, uint32_t b1, uint32_t b2) {
  return kLittleEndian ? b0 | (b1 << 8) | (b2 << 16) : (b0 << 24) | (b1 << 16) | (b2 << 8);
}
constexpr std::array<std::array<uint32_t, 256>, 4> kGroupTables = [] {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (auto& place : t) place.fill(kSpareByte);
  for (uint32_t v = 0; v < 64; ++v) {
    auto c = static_cast<unsigned char>(kAlphabet[v]);
    t[0][c] = packGroup(v << 2, 0, 0);
    t[1][c] = packGroup(v >> 4, (v & 0xF) << 4, 0);
    t[2][c] = packGroup(0, v >> 2, (v & 0x3) << 6);
    t[3][c] = packGroup(0, 0, v);
  }
  return t;
}();

// Decodes padded standard base64 into out, skipping "\r" and "\n".
Status decodeBase64Into(std::string_view text, std::string& out) {
  static const std::array<int8_t, 256> kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(kInvalid);
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    t['='] = kPad;
    t['\r'] = kSkip;
    t['\n'] = kSkip;
    return t;
  }();
  // Every whole group of four gives at most three bytes, so this bound holds with or without
  // line breaks; it is exact for unbroken, unpadded input and trimmed at the end otherwise.
  out.resize(text.size() / 4 * 3);
  char* o = out.data();
  std::array<uint32_t, 4> quad{};
  size_t filled = 0;
  size_t padding = 0;
  size_t quadStart = 0;
  // Fast path over whole groups of plain characters; anything else (line breaks, padding, faults,
  // the last group) goes to the careful loop. Each group is four table lookups ORed into the
  // three output bytes, stored as one 4-byte write whose spare byte the next group overwrites.
  size_t i = 0;
  auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const char* fastEnd = out.data() + (out.size() < 4 ? 0 : out.size() - 3);
  for (; i + 4 <= text.size() && o < fastEnd; i += 4) {
    uint32_t bits = kGroupTables[0][in[i]] | kGroupTables[1][in[i + 1]] |
                    kGroupTables[2][in[i + 2]] | kGroupTables[3][in[i + 3]];
    if (bits & kSpareByte) break;
    std::memcpy(o, &bits, 4);
    o += 3;
  }
  for (; i < text.size(); ++i) {
    int v = kTable[static_cast<unsigned char>(text[i])];
    if (v == kSkip) continue;
    if (filled == 0) quadStart = i;
    if (v >= 0 && padding == 0) {
      quad[filled++] = static_cast<uint32_t>(v);
    } else if (v == kPad && filled >= 2) {
      // Padding may only fill the last one or two places of a group.
      ++padding;
      quad[filled++] = 0;
    } else {
      return errorf("illegal base64 data at input byte {}", i);
    }
    if (filled < 4) continue;
    uint32_t bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    *o++ = static_cast<char>((bits >> 16) & 0xFF);
    if (padding < 2) *o++ = static_cast<char>((bits >> 8) & 0xFF);
    if (padding < 1) *o++ = static_cast<char>(bits & 0xFF);
    filled = 0;
    if (padding > 0) {
      // Nothing but line breaks may follow the padded group.
      for (size_t j = i + 1; j < text.size(); ++j) {
        if (text[j] != '\r' && text[j] != '\n') {
          return errorf("illegal base64 data at input byte {}", j);
        }
      }
      break;
    }
  }
  if (filled != 0) return errorf("illegal base64 data at input byte {}", quadStart);
  out.resize(static_cast<size_t>(o - out.data()));
  return {};
}

}  // namespace

QCrypto::QCrypto(std::string nonce, std::string symmetricKey)
    : nonce_(std::move(nonce)), symmetricKey_(std::move(symmetricKey)) {}

Result<QCrypto> QCrypto::fromHex(std::string_view keyHex, std::string_view nonceHex) {
  auto key = hexDecode(keyHex);
  if (!key) return wrapError("payload key", key.error());
  if (key->size() != 16) return errorf("payload key: want 16 bytes, got {}", key->size());
  auto nonce = hexDecode(nonceHex);
  if (!nonce) return wrapError("payload nonce", nonce.error());
  if (nonce->size() != kNonceSize) {
    return errorf("payload nonce: want {} bytes, got {}", kNonceSize, nonce->size());
  }
  return QCrypto(std::move(*nonce), std::move(*key));
}

Result<std::string> QCrypto::Encrypt(std::string_view text) const {
  auto ctx = makeGcm(symmetricKey_, nonce_, true);
  if (!ctx) return ctx.error();
  std::string out(text.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!text.empty() &&
      EVP_EncryptUpdate(ctx->get(), o, &len, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1) {
    return Error("cipher: seal failed");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          o + text.size()) != 1) {
    return Error("cipher: seal failed");
  }
  return base64Encode(out);
}

Result<std::string> QCrypto::Decrypt(std::string_view sealed) const {
  return Opener(*this).Decrypt(sealed);
}

struct QCrypto::Opener::Context {
  CipherCtx cipher{nullptr, &EVP_CIPHER_CTX_free};
  // A key or nonce the cipher refuses; reported for each text, after its base64 is checked.
  Status setup;
  std::string nonce;
};

QCrypto::Opener::Opener(const QCrypto& codec) : ctx_(std::make_unique<Context>()) {
  ctx_->nonce = codec.nonce_;
  auto cipher = makeGcm(codec.symmetricKey_, codec.nonce_, false);
  if (cipher) {
    ctx_->cipher = std::move(*cipher);
  } else {
    ctx_->setup = cipher.error();
  }
}

QCrypto::Opener::~Opener() = default;

Result<std::string> QCrypto::Opener::Decrypt(std::string_view sealed) {
  // The one allocation per text: decoded, then opened in place (GCM allows the output to
  // overlay the input) and cut to the plaintext.
  std::string raw;
  if (Status decoded = decodeBase64Into(sealed, raw); !decoded) return decoded.error();
  if (!ctx_->setup) return ctx_->setup.error();
  EVP_CIPHER_CTX* ctx = ctx_->cipher.get();
  // Setting the nonce again restarts GCM on the keyed context.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(ctx_->nonce.data())) != 1) {
    return Error("cipher: cannot set up gcm");
  }
  if (raw.size() < kNonceSize) return Error("ciphertext too short");
  const Error authFailed("cipher: message authentication failed");
  if (raw.size() < kTagSize) return authFailed;
  size_t bodySize = raw.size() - kTagSize;
  auto* data = reinterpret_cast<unsigned char*>(raw.data());
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), data + bodySize) !=
      1) {
    return authFailed;
  }
  if (bodySize > 0 && EVP_DecryptUpdate(ctx, data, &len, data, static_cast<int>(bodySize)) != 1) {
    return authFailed;
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx, data + len, &tail) != 1) return authFailed;
  raw.resize(bodySize);
  return raw;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  if (Status decoded = decodeBase64Into(text, out); !decoded) return decoded.error();
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  // One or two bytes left: two or three characters, the rest of the group stays padding.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error("odd length hex string");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return errorf("invalid hex byte at {}", hi < 0 ? i : i + 1);
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace quillnet::provider
