#pragma once

// The primitives of the WireGuard protocol: X25519, BLAKE2s (hash, keyed MAC, HMAC and the HKDF
// built on it) and ChaCha20-Poly1305 from OpenSSL; XChaCha20-Poly1305 for cookie replies from
// libsodium (OpenSSL 3.0 lacks it).

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillnet::engine::wireguard {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Bytes = std::span<const uint8_t>;

inline constexpr size_t kAeadTag = 16;

// A 32-byte key in standard base64 (44 characters). Errors: "invalid key".
Result<Key> parseKey(std::string_view base64);
std::string keyToBase64(const Key& key);

Key generatePrivateKey();
Key publicKey(const Key& privateKey);
// Fails on a low-order public key (an all-zero shared secret).
Result<Key> x25519(const Key& privateKey, const Key& publicKey);

// BLAKE2s-256 of the concatenated parts.
Key hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, Bytes data);
// HMAC-BLAKE2s.
Key hmac(const Key& key, Bytes data);
// HKDF over HMAC-BLAKE2s with an empty info: up to three 32-byte outputs; null outputs are skipped.
void kdf(const Key& chainingKey, Bytes input, Key* out1, Key* out2 = nullptr, Key* out3 = nullptr);

// ChaCha20-Poly1305 with a 64-bit counter nonce. One context per key, reused for every packet;
// not thread-safe.
class Aead {
 public:
  explicit Aead(const Key& key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // out holds plain.size() + 16 bytes; out may alias plain.
  void seal(uint64_t counter, Bytes plain, Bytes aad, uint8_t* out);
  // out holds sealed.size() - 16 bytes; false when the tag does not match.
  bool open(uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out);

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// One-shot forms for the handshake.
void aeadSeal(const Key& key, uint64_t counter, Bytes plain, Bytes aad, uint8_t* out);
bool aeadOpen(const Key& key, uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out);
// XChaCha20-Poly1305 with a 24-byte nonce.
void xaeadSeal(const Key& key, Bytes nonce, Bytes plain, Bytes aad, uint8_t* out);
bool xaeadOpen(const Key& key, Bytes nonce, Bytes sealed, Bytes aad, uint8_t* out);

void randomBytes(uint8_t* out, size_t n);

}  // namespace quillnet::engine::wireguard
