/*
 * Makes 32-byte X25519 keys, derives their public halves with OpenSSL and writes keys as base64.
 * GeneratePrivateKey clamps what GenerateKey drew from the random source.
 */
#include "enginebridge/internal/warp/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace quillnet::enginebridge::warp {

Result<Key> NewKey(const uint8_t* data, size_t size) {
  if (size != 32) return errorf("wgtypes: incorrect key size: {}", size);
  Key key;
  std::copy(data, data + 32, key.begin());
  return key;
}

Result<Key> GenerateKey(const RandomSource& random) {
  uint8_t bytes[32];
  if (Status s = random(bytes, sizeof bytes); !s.ok()) {
    return errorf("wgtypes: failed to read random bytes: {}", s.error().message());
  }
  return NewKey(bytes, sizeof bytes);
}

Result<Key> GeneratePrivateKey(const RandomSource& random) {
  auto key = GenerateKey(random);
  // Clamping below clears the low three bits of the first byte and fixes the top two of the last
  // at 01: there 0xff becomes 0x7f and 0x00 becomes 0x40.
  if (!key.ok()) return key;
  (*key)[0] &= 248;
  (*key)[31] &= 127;
  (*key)[31] |= 64;
  return key;
}

Result<Key> publicKeyOf(const Key& privateKey) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32);
  Key out{};
  size_t n = out.size();
  bool ok = pkey && EVP_PKEY_get_raw_public_key(pkey, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_free(pkey);
  if (!ok) {
    ERR_clear_error();
    return Error("x25519: cannot derive the public key");
  }
  return out;
}

std::string keyText(const Key& key) {
  // 32 bytes encode to 44 characters, plus the closing NUL that n does not count.
  unsigned char out[45];
  int n = EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace quillnet::enginebridge::warp
