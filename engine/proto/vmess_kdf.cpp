/*
 * Derives keys by nested HMAC, seals the VMess auth id with one of them, and generates a SHAKE128
 * byte stream. vmessKdf lines up its labels and hands them to nestedHash, which recurses down to
 * plain SHA-256; vmessAuthId takes its AES key from there. Shake128 stands apart: the constructor
 * absorbs the seed and permutes once, then next16 and read consume state_ from pos_, so two
 * readers of one seed stay in step only if they take the same number of bytes.
 */
#include "engine/proto/vmess_kdf.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/proto/common.h"
#include "engine/proto/crypto.h"

namespace quillnet::engine::proxy {
namespace {

constexpr std::size_t kBlock = 64;

// Level 0 is SHA-256; level i is HMAC keyed with keys[i-1] over the hash of level i-1.
std::vector<uint8_t> nestedHash(const std::vector<std::string_view>& keys, std::size_t level,
                                std::string_view message) {
  if (level == 0) return sha256(message);
  std::string key(keys[level - 1]);
  // As in HMAC, a key over 64 bytes is hashed first, here with the hash of the level below; zero
  // padding then brings either kind to one full block.
  if (key.size() > kBlock) key = std::string(asText(nestedHash(keys, level - 1, key)));
  key.resize(kBlock, '\0');
  std::string inner(key), outer(key);
  for (auto& c : inner) c = static_cast<char>(c ^ 0x36);
  for (auto& c : outer) c = static_cast<char>(c ^ 0x5c);
  inner.append(message);
  // Each level runs the one below twice, so two short keys cost four SHA-256 calls and every
  // further one doubles that.
  auto innerHash = nestedHash(keys, level - 1, inner);
  outer.append(asText(innerHash));
  return nestedHash(keys, level - 1, outer);
}

uint32_t crc32(const uint8_t* data, std::size_t n) {
  uint32_t crc = 0xffffffff;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                            15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};
constexpr std::size_t kRate = 168;

uint64_t rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

}  // namespace

std::vector<uint8_t> vmessKdf(std::string_view key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys = {"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  return nestedHash(keys, keys.size(), key);
}

std::array<uint8_t, 16> vmessAuthId(const std::array<uint8_t, 16>& cmdKey, int64_t unixTime) {
  std::array<uint8_t, 16> id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(uint64_t(unixTime) >> (56 - 8 * i));
  randomBytes(id.data() + 8, 4);
  uint32_t check = crc32(id.data(), 12);
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<uint8_t>(check >> (24 - 8 * i));
  auto key = vmessKdf(std::string_view(reinterpret_cast<const char*>(cmdKey.data()), 16),
                      {"AES Auth ID Encryption"});
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  std::array<uint8_t, 32> out{};
  // AES-128 takes the first 16 of the 32 derived bytes. The input is exactly one block, so padding
  // is off and the output has the same size.
  if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, id.data(), 16) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_free(ctx);
  std::memcpy(id.data(), out.data(), 16);
  return id;
}

Shake128::Shake128(const uint8_t* seed, std::size_t size) {
  // Absorb a seed shorter than the rate, pad (SHAKE domain 0x1f), permute.
  uint8_t block[kRate] = {};
  std::memcpy(block, seed, size);
  block[size] ^= 0x1f;
  // XOR, not assignment: after a 167-byte seed, the longest that fits, this byte already holds
  // 0x1f and must become 0x9f.
  block[kRate - 1] ^= 0x80;
  for (std::size_t i = 0; i < kRate / 8; ++i) {
    uint64_t lane = 0;
    for (int b = 7; b >= 0; --b) lane = lane << 8 | block[8 * i + b];
    state_[i] ^= lane;
  }
  permute();
}

void Shake128::permute() {
  uint64_t bc[5];
  for (uint64_t rc : kRoundConstants) {
    for (int i = 0; i < 5; ++i) {
      bc[i] = state_[i] ^ state_[i + 5] ^ state_[i + 10] ^ state_[i + 15] ^ state_[i + 20];
    }
    for (int i = 0; i < 5; ++i) {
      uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) state_[j + i] ^= t;
    }
    // Lane 0 stays in place. The other 24 move along one cycle: lane 1 goes to lane 10 turned by
    // 1, the old lane 10 to lane 7 turned by 3, and so on until lane 1 is refilled.
    uint64_t t = state_[1];
    for (int i = 0; i < 24; ++i) {
      int j = kLanes[i];
      uint64_t next = state_[j];
      state_[j] = rotl(t, kRotations[i]);
      t = next;
    }
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = state_[j + i];
      for (int i = 0; i < 5; ++i) state_[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    state_[0] ^= rc;
  }
}

void Shake128::read(uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (pos_ == kRate) {
      permute();
      pos_ = 0;
    }
    // Bytes leave a lane low end first: pos_ 9 gives bits 8 to 15 of state_[1].
    out[i] = static_cast<uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

uint16_t Shake128::next16() {
  uint8_t b[2];
  read(b, 2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace quillnet::engine::proxy
