#pragma once

// AEAD ciphers and key derivations of the proxy protocols, over OpenSSL. Engine sources only.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillnet::engine::proxy {

enum class AeadKind { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

// One direction of an AEAD cipher with a fixed key; the nonce changes per call. 16-byte tags.
// Not thread-safe: one per direction of a connection.
class Aead {
 public:
  static constexpr std::size_t kTagSize = 16;
  Aead(AeadKind kind, const uint8_t* key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  static std::size_t keySize(AeadKind kind) { return kind == AeadKind::Aes128Gcm ? 16 : 32; }
  // out receives size + kTagSize bytes; in and out may be the same buffer.
  void seal(const uint8_t* nonce, const uint8_t* in, std::size_t size, uint8_t* out,
            const uint8_t* ad = nullptr, std::size_t adSize = 0);
  // in holds size + kTagSize bytes; out receives size bytes. False when authentication fails.
  bool open(const uint8_t* nonce, const uint8_t* in, std::size_t size, uint8_t* out,
            const uint8_t* ad = nullptr, std::size_t adSize = 0);

 private:
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// Increments a little-endian counter nonce (shadowsocks).
void incrementNonce(uint8_t* nonce, std::size_t size);

std::vector<uint8_t> md5(std::string_view data);
std::vector<uint8_t> sha224(std::string_view data);
std::vector<uint8_t> sha256(std::string_view data);
// HKDF-SHA1 (shadowsocks subkeys).
std::vector<uint8_t> hkdfSha1(const uint8_t* key, std::size_t keySize, const uint8_t* salt,
                              std::size_t saltSize, std::string_view info, std::size_t outSize);

inline std::string_view asText(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quillnet::engine::proxy
