#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillnet::enginebridge::warp {

using Bytes = std::vector<uint8_t>;

// Server-name extension; occupies nothing when the name is empty.
struct SNIExtension {
  std::string ServerName;

  size_t Len() const;
  void appendTo(Bytes& out) const;
};

// The padding extension (type 21) that opens the hello's extension list.
struct SNICurveExtension {
  int SNICurveLen = 1200;
  bool WillPad = true;

  size_t Len() const;
  void appendTo(Bytes& out) const;
};

inline constexpr uint16_t kSuiteEcdheEcdsaChacha20 = 0xCCA9;
inline constexpr uint16_t kSuiteEcdheEcdsaAes128Gcm = 0xC02B;
inline constexpr uint16_t kSuiteEcdheRsaAes128Gcm = 0xC02F;
inline constexpr uint16_t kSuiteEcdheEcdsaAes256CbcSha = 0xC00A;
inline constexpr uint16_t kSuiteEcdheRsaAes128CbcSha = 0xC013;
inline constexpr uint16_t kSuiteDheRsaAes256CbcSha = 0x0039;
inline constexpr uint16_t kSuiteRsaAes256CbcSha = 0x0035;
inline constexpr uint16_t kGroupX25519 = 29;
inline constexpr uint16_t kGroupP256 = 23;

// The cipher suites offered after the GREASE value, in wire order.
inline constexpr std::array<uint16_t, 8> kOfferedSuites = {0xCCA9, 0xC02B, 0xC00A, 0xC013,
                                                           0x1301, 0x0039, 0xC02F, 0x0035};
// The signature algorithms offered, in wire order.
inline constexpr std::array<uint16_t, 11> kOfferedSignatureAlgorithms = {
    0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};

// Everything of one hello that is drawn per connection.
struct ClientHelloParams {
  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> sessionId{};
  uint16_t greaseSuite = 0x0A0A;
  uint16_t greaseGroup = 0x0A0A;
  std::array<uint8_t, 32> x25519Public{};
  std::string serverName;
};

// A GREASE code (0x?A?A) from one random byte.
uint16_t greaseValue(uint8_t randomByte);

// The ClientHello handshake message (4-byte handshake header included, no record header):
// TLS 1.2 only, 1200-byte padding extension first and the server name last.
Bytes buildClientHello(const ClientHelloParams& params);

}  // namespace quillnet::enginebridge::warp
