/*
 * Supplies the cryptography of the WireGuard tunnel: X25519 keys and agreement, BLAKE2s hashes and
 * MACs, key derivation, and authenticated encryption. OpenSSL does most of the work, while
 * libsodium handles base64, random bytes and XChaCha20-Poly1305. kdf() chains hmac(), which like
 * mac() goes through runMac() with algorithms fetched once. An Aead keeps its key loaded for many
 * messages, and aeadSeal() and aeadOpen() wrap one for a single message.
 */
#include "engine/wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/log.h"

namespace quillnet::engine::wireguard {
namespace {

struct MacAlgorithms {
  EVP_MAC* blake2s = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MD* digest = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
};

// Initialisation of the static is thread-safe, so first calls may race; a null among the three
// ends the process.
const MacAlgorithms& algorithms() {
  // Fetched once; they live as long as the process.
  static const MacAlgorithms algs;
  if (!algs.blake2s || !algs.hmac || !algs.digest) {
    // A broken OpenSSL build, never input: nothing in the tunnel could work.
    fatalLine("wireguard: openssl lacks blake2s");
    std::abort();
  }
  return algs;
}

// `params` selects what the algorithm needs before the key takes effect: an output size for
// BLAKE2s, a digest for HMAC. `out` must have room for `outSize` bytes.
void runMac(EVP_MAC* alg, Bytes key, const OSSL_PARAM* params, Bytes data, uint8_t* out,
            size_t outSize) {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(alg),
                                                                EVP_MAC_CTX_free);
  size_t written = 0;
  EVP_MAC_init(ctx.get(), key.data(), key.size(), params);
  EVP_MAC_update(ctx.get(), data.data(), data.size());
  EVP_MAC_final(ctx.get(), out, &written, outSize);
}

std::array<uint8_t, 12> nonceFor(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  // Four zero bytes, then the counter in little-endian order: 258 (0x0102) puts 2 in byte 4 and 1
  // in byte 5.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

EVP_PKEY* rawKey(const Key& key, bool isPrivate) {
  return isPrivate ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size())
                   : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
}

}  // namespace

Result<Key> parseKey(std::string_view base64) {
  Key key{};
  size_t length = 0;
  // 32 bytes encode to 44 characters with one "=". The size alone is not enough: 44 characters
  // ending in "==" decode to 31 bytes, which the length check refuses, and 44 without padding to
  // 33, which do not fit the key.
  if (base64.size() != 44 ||
      sodium_base642bin(key.data(), key.size(), base64.data(), base64.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != key.size()) {
    return Error("invalid key");
  }
  return key;
}

std::string keyToBase64(const Key& key) {
  // The macro's length counts the terminating zero, so `out` converts to a string directly.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

void randomBytes(uint8_t* out, size_t n) { randombytes_buf(out, n); }

Key generatePrivateKey() {
  Key key;
  randomBytes(key.data(), key.size());
  // X25519 clamping: the lowest three bits and the highest bit are cleared and the second highest
  // is set. A first byte of 0xff becomes 0xf8, and a last byte of 0xff becomes 0x7f.
  key[0] &= 248;
  key[31] = (key[31] & 127) | 64;
  return key;
}

Key publicKey(const Key& privateKey) {
  Key out{};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(rawKey(privateKey, true), EVP_PKEY_free);
  size_t length = out.size();
  EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length);
  return out;
}

// Every failure, a bad private key included, comes back as the same error.
Result<Key> x25519(const Key& privateKey, const Key& publicKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> priv(rawKey(privateKey, true), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(rawKey(publicKey, false), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(priv.get(), nullptr), EVP_PKEY_CTX_free);
  Key out{};
  size_t length = out.size();
  // OpenSSL refuses an all-zero result, which is what a low-order point gives.
  if (!priv || !pub || !ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) <= 0 || length != out.size()) {
    return Error("invalid public key");
  }
  return out;
}

// Parts are hashed in order with nothing between them, so "ab", "c" gives the same result as
// "abc".
Key hash(std::initializer_list<Bytes> parts) {
  Key out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), algorithms().digest, nullptr);
  for (Bytes part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &length);
  return out;
}

Mac mac(Bytes key, Bytes data) {
  Mac out{};
  size_t size = out.size();
  // The size goes into BLAKE2s itself, so a short MAC is not the beginning of a longer one. The
  // parameter holds the address of `size`, which must live until runMac() returns.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  runMac(algorithms().blake2s, key, params, data, out.data(), out.size());
  return out;
}

// The HMAC construction over BLAKE2s, which gives other results than the keyed BLAKE2s of mac().
Key hmac(const Key& key, Bytes data) {
  Key out{};
  char digest[] = "BLAKE2S-256";
  // A length of 0 makes OpenSSL measure the string.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  runMac(algorithms().hmac, key, params, data, out.data(), out.size());
  return out;
}

// HKDF with up to three outputs: each is an HMAC under `prk` of the previous output followed by
// its number, the first of the byte 1 alone. Null outputs are not stored. `chainingKey` and
// `input` are read only for `prk`, so an output may overwrite them.
void kdf(const Key& chainingKey, Bytes input, Key* out1, Key* out2, Key* out3) {
  Key prk = hmac(chainingKey, input);
  std::array<uint8_t, 33> block{};
  Key t1 = hmac(prk, Bytes(reinterpret_cast<const uint8_t*>("\x01"), 1));
  if (out1) *out1 = t1;
  // The second output is still computed when only the third is wanted, because the third is
  // derived from it.
  if (!out2 && !out3) return;
  std::memcpy(block.data(), t1.data(), 32);
  block[32] = 2;
  Key t2 = hmac(prk, block);
  if (out2) *out2 = t2;
  if (!out3) return;
  std::memcpy(block.data(), t2.data(), 32);
  block[32] = 3;
  *out3 = hmac(prk, block);
}

// Sets cipher and key once; seal() and open() then change only the nonce. Separate contexts keep
// the two directions from disturbing each other.
Aead::Aead(const Key& key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  EVP_EncryptInit_ex(enc_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// `out` needs room for the plain text plus kAeadTag bytes. A counter must not be used twice under
// one key, since it alone makes the nonce.
void Aead::seal(uint64_t counter, Bytes plain, Bytes aad, uint8_t* out) {
  auto nonce = nonceFor(counter);
  int length = 0;
  EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce.data());
  // A null output marks the data as authenticated only: it goes into the tag and not into `out`.
  if (!aad.empty()) EVP_EncryptUpdate(enc_, nullptr, &length, aad.data(), int(aad.size()));
  EVP_EncryptUpdate(enc_, out, &length, plain.data(), int(plain.size()));
  // Adds no bytes for this cipher, but the tag can be read only after it.
  EVP_EncryptFinal_ex(enc_, out + length, &length);
  EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kAeadTag, out + plain.size());
}

// The plain text is written before the tag is checked, so the contents of `out` count only when
// this returns true.
bool Aead::open(uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out) {
  // Keeps the subtraction below from wrapping round.
  if (sealed.size() < kAeadTag) return false;
  auto nonce = nonceFor(counter);
  size_t n = sealed.size() - kAeadTag;
  int length = 0;
  EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce.data());
  if (!aad.empty()) EVP_DecryptUpdate(dec_, nullptr, &length, aad.data(), int(aad.size()));
  EVP_DecryptUpdate(dec_, out, &length, sealed.data(), int(n));
  // The tag must be set before the final call, which compares it. The cast is there because the
  // control function takes a non-const pointer; the tag is only read.
  EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kAeadTag,
                      const_cast<uint8_t*>(sealed.data() + n));
  return EVP_DecryptFinal_ex(dec_, out + length, &length) > 0;
}

// Sets up and frees both contexts on each call, which suits a key used once; for a run of messages
// keep an Aead.
void aeadSeal(const Key& key, uint64_t counter, Bytes plain, Bytes aad, uint8_t* out) {
  Aead(key).seal(counter, plain, aad, out);
}

bool aeadOpen(const Key& key, uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out) {
  return Aead(key).open(counter, sealed, aad, out);
}

// `nonce` must hold crypto_aead_xchacha20poly1305_ietf_NPUBBYTES bytes, and `out` needs room for
// the plain text and the tag that follows it.
void xaeadSeal(const Key& key, Bytes nonce, Bytes plain, Bytes aad, uint8_t* out) {
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &length, plain.data(), plain.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
}

bool xaeadOpen(const Key& key, Bytes nonce, Bytes sealed, Bytes aad, uint8_t* out) {
  unsigned long long length = 0;
  // The size is compared first because libsodium takes only a pointer and reads a fixed number of
  // nonce bytes. Input too short to hold a tag fails in the decryption and gives false.
  return nonce.size() == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES &&
         crypto_aead_xchacha20poly1305_ietf_decrypt(out, &length, nullptr, sealed.data(),
                                                    sealed.size(), aad.data(), aad.size(),
                                                    nonce.data(), key.data()) == 0;
}

}  // namespace quillnet::engine::wireguard
