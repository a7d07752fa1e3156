/*
 * Wraps OpenSSL's AEAD ciphers, digests and HKDF for the protocol streams. An Aead keys an
 * encryption and a decryption context once, when it is built; each seal or open then supplies just
 * a nonce, so the key setup is not repeated per chunk. Choosing a nonce that is fresh under the
 * key is left to the caller, with incrementNonce to step one. A failing seal or derivation aborts
 * the process, while open reports a rejected chunk as false.
 */
#include "engine/proto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <cstdlib>

namespace quillnet::engine::proxy {
namespace {

const EVP_CIPHER* cipherOf(AeadKind kind) {
  switch (kind) {
    case AeadKind::Aes128Gcm:
      return EVP_aes_128_gcm();
    case AeadKind::Aes256Gcm:
      return EVP_aes_256_gcm();
    case AeadKind::ChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// A broken cipher context leaves nothing safe to do with the connection's bytes.
void check(int ok) {
  if (ok != 1) std::abort();
}

std::vector<uint8_t> digest(const EVP_MD* md, std::string_view data) {
  std::vector<uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr));
  return out;
}

}  // namespace

// Reads keySize(kind) bytes from `key`. The nonce stays null here because seal and open set it.
Aead::Aead(AeadKind kind, const uint8_t* key)
    : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  const EVP_CIPHER* cipher = cipherOf(kind);
  check(EVP_EncryptInit_ex(enc_, cipher, nullptr, key, nullptr));
  check(EVP_DecryptInit_ex(dec_, cipher, nullptr, key, nullptr));
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// Writes the ciphertext, then the tag right behind it: a 2-byte length becomes 18 bytes, with the
// tag at offset 2. These ciphers do not pad, so the output offset follows from `size` and `n` is
// ignored.
void Aead::seal(const uint8_t* nonce, const uint8_t* in, std::size_t size, uint8_t* out,
                const uint8_t* ad, std::size_t adSize) {
  int n = 0;
  check(EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce));
  if (adSize > 0) check(EVP_EncryptUpdate(enc_, nullptr, &n, ad, static_cast<int>(adSize)));
  if (size > 0) check(EVP_EncryptUpdate(enc_, out, &n, in, static_cast<int>(size)));
  check(EVP_EncryptFinal_ex(enc_, out + size, &n));
  check(EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + size));
}

// Plaintext reaches `out` before the tag is checked, so after false its contents must be
// discarded.
bool Aead::open(const uint8_t* nonce, const uint8_t* in, std::size_t size, uint8_t* out,
                const uint8_t* ad, std::size_t adSize) {
  int n = 0;
  check(EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce));
  if (adSize > 0 && EVP_DecryptUpdate(dec_, nullptr, &n, ad, static_cast<int>(adSize)) != 1) {
    return false;
  }
  if (size > 0 && EVP_DecryptUpdate(dec_, out, &n, in, static_cast<int>(size)) != 1) return false;
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(in + size)) !=
      1) {
    return false;
  }
  return EVP_DecryptFinal_ex(dec_, out + size, &n) == 1;
}

// The carry moves to the next byte only when one wraps: ff 00 becomes 00 01, and all ff returns to
// zero.
void incrementNonce(uint8_t* nonce, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (++nonce[i] != 0) break;
  }
}

std::vector<uint8_t> md5(std::string_view data) { return digest(EVP_md5(), data); }
std::vector<uint8_t> sha224(std::string_view data) { return digest(EVP_sha224(), data); }
std::vector<uint8_t> sha256(std::string_view data) { return digest(EVP_sha256(), data); }

std::vector<uint8_t> hkdfSha1(const uint8_t* key, std::size_t keySize, const uint8_t* salt,
                              std::size_t saltSize, std::string_view info, std::size_t outSize) {
  std::vector<uint8_t> out(outSize);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digestName[] = "SHA1";
  // The parameters point at the caller's buffers and digestName, which must stay alive until the
  // derive call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key), keySize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt), saltSize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  check(EVP_KDF_derive(ctx, out.data(), out.size(), params));
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

}  // namespace quillnet::engine::proxy
