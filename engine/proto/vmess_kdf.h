#pragma once

// The key derivations of VMess AEAD headers, apart so that tests can check them against
// published values.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quillnet::engine::proxy {

// HMAC-SHA256 nested once per path element, over "VMess AEAD KDF" at the root; 32 bytes.
std::vector<uint8_t> vmessKdf(std::string_view key, std::initializer_list<std::string_view> path);

// The sealed 16-byte auth id: [unix time][4 random bytes][CRC-32 of both], AES-128 under a key
// derived from the command key.
std::array<uint8_t, 16> vmessAuthId(const std::array<uint8_t, 16>& cmdKey, int64_t unixTime);

// SHAKE128 as an endless byte source (the chunk size masks).
class Shake128 {
 public:
  Shake128(const uint8_t* seed, std::size_t size);
  uint16_t next16();
  void read(uint8_t* out, std::size_t n);

 private:
  void permute();
  uint64_t state_[25] = {};
  std::size_t pos_ = 0;  // next byte of the rate to squeeze
};

}  // namespace quillnet::engine::proxy
