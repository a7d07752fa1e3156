#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "enginebridge/internal/warp/random.h"

namespace quillnet::enginebridge::warp {

using Key = std::array<uint8_t, 32>;

// A key from exactly 32 bytes; otherwise "wgtypes: incorrect key size: <n>".
Result<Key> NewKey(const uint8_t* data, size_t size);
// 32 random bytes; "wgtypes: failed to read random bytes: <cause>" when the source fails.
Result<Key> GenerateKey(const RandomSource& random);
// A random key clamped for X25519.
Result<Key> GeneratePrivateKey(const RandomSource& random);
// The X25519 product of the key and the base point.
Result<Key> publicKeyOf(const Key& privateKey);
// Standard base64 with padding (44 characters).
std::string keyText(const Key& key);

struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

}  // namespace quillnet::enginebridge::warp
