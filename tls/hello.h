#pragma once

// A ClientHello built from a description: which suites, extensions (in wire order), groups, key
// shares, signature algorithms and ALPN protocols it offers, and where GREASE values go. The
// description is fixed per fingerprint; what is drawn per connection comes in HelloInputs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillnet::tls {

using Bytes = std::vector<uint8_t>;

// Marks where a GREASE value (0x?A?A, drawn per hello) goes: in the suites, the groups, the key
// shares (a share of one zero byte), the versions, and as an extension's type.
inline constexpr uint16_t kGrease = 0x0A0A;

inline constexpr uint16_t kGroupP256 = 23;
inline constexpr uint16_t kGroupP384 = 24;
inline constexpr uint16_t kGroupP521 = 25;
inline constexpr uint16_t kGroupX25519 = 29;

inline constexpr uint16_t kVersionTls12 = 0x0303;
inline constexpr uint16_t kVersionTls13 = 0x0304;

// Extension types the builder fills in or the handshake reads.
inline constexpr uint16_t kExtServerName = 0;
inline constexpr uint16_t kExtSupportedGroups = 10;
inline constexpr uint16_t kExtSignatureAlgorithms = 13;
inline constexpr uint16_t kExtAlpn = 16;
inline constexpr uint16_t kExtPadding = 21;
inline constexpr uint16_t kExtExtendedMasterSecret = 23;
inline constexpr uint16_t kExtSessionTicket = 35;
inline constexpr uint16_t kExtSupportedVersions = 43;
inline constexpr uint16_t kExtCookie = 44;
inline constexpr uint16_t kExtKeyShare = 51;

// One extension in wire order. The builder writes the bodies of server_name (from the inputs;
// left out when there is no name), supported_groups, signature_algorithms, ALPN, padding,
// supported_versions and key_share from the description's fields; every other extension (a
// GREASE one included) carries `body` as it stands.
struct Extension {
  uint16_t type = 0;
  Bytes body;
  // The whole extension, header included, as a caller built it (empty: nothing on the wire);
  // written as it stands, whatever its type.
  std::optional<Bytes> wire;
};

struct HelloDescription {
  std::vector<uint16_t> cipherSuites;
  std::vector<uint8_t> compressionMethods{0};
  std::vector<uint16_t> groups;
  std::vector<uint16_t> keyShares;  // groups to send a share for, in order
  std::vector<uint16_t> versions;   // supported_versions; leave the extension out for TLS 1.2
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<std::string> alpn;
  std::vector<Extension> extensions;
  // The padding extension's length; 0: BoringSSL's rule (pad a hello of 256 to 511 bytes up to
  // 512, else leave the extension out).
  size_t paddingLength = 0;

  bool offersTls13() const;
};

// GREASE values in the order BoringSSL draws them.
enum GreaseSlot {
  kGreaseCipher,
  kGreaseGroup,
  kGreaseExtension1,
  kGreaseExtension2,
  kGreaseVersion,
  kGreaseSlots
};

// What one hello draws per connection.
struct HelloInputs {
  std::array<uint8_t, 32> random{};
  Bytes sessionId;
  std::array<uint16_t, kGreaseSlots> grease{};        // each 0x?A?A; the two extensions' differ
  std::string serverName;                             // empty: no server_name extension
  std::vector<std::pair<uint16_t, Bytes>> keyShares;  // group and public key, as described
  Bytes cookie;                                       // a HelloRetryRequest's, echoed
};

// GREASE values for every slot from random bytes (two a slot); the second extension's value is
// moved off the first's when they meet.
std::array<uint16_t, kGreaseSlots> greaseValues(const std::array<uint8_t, 2 * kGreaseSlots>& r);

// The ClientHello handshake message (4-byte handshake header included, no record header).
Bytes buildClientHello(const HelloDescription& description, const HelloInputs& inputs);

// ALPN's wire form: each name with its one-byte length, the list with its two-byte length.
Bytes alpnBody(const std::vector<std::string>& protocols);

}  // namespace quillnet::tls
