/*
 * Describes the WARP ClientHello as data for the general TLS code, with suites, groups and
 * extensions in wire order. Extensions are given by type, by body or, for padding and server name,
 * as complete bytes that the two extension types here serialize.
 */
#include "enginebridge/internal/warp/tls_hello.h"

namespace quillnet::enginebridge::warp {
namespace {

void put8(Bytes& out, size_t v) { out.push_back(static_cast<uint8_t>(v)); }
void put16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

template <typename T>
Bytes wireOf(const T& extension) {
  Bytes out;
  extension.appendTo(out);
  return out;
}

}  // namespace

// Has to agree with appendTo: 9 is the type and length (4), the list length (2), the name type (1)
// and the name length (2).
size_t SNIExtension::Len() const { return ServerName.empty() ? 0 : 9 + ServerName.size(); }

void SNIExtension::appendTo(Bytes& out) const {
  if (ServerName.empty()) return;
  size_t n = ServerName.size();
  put16(out, tls::kExtServerName);
  // Each length counts what follows it: a 10-byte name gives 15, 13 and 10.
  put16(out, n + 5);
  put16(out, n + 3);
  put8(out, 0);
  put16(out, n);
  out.insert(out.end(), ServerName.begin(), ServerName.end());
}

size_t SNICurveExtension::Len() const { return WillPad ? 4 + static_cast<size_t>(SNICurveLen) : 0; }

// Writes a 4-byte header and SNICurveLen zero bytes, so 1200 adds 1204 bytes to the hello.
void SNICurveExtension::appendTo(Bytes& out) const {
  if (!WillPad) return;
  put16(out, tls::kExtPadding);
  put16(out, static_cast<size_t>(SNICurveLen));
  out.insert(out.end(), static_cast<size_t>(SNICurveLen), 0);
}

// The order of the entries matters, as the tests compare the hello byte by byte. An empty
// `serverName` leaves the last entry's wire bytes empty.
tls::HelloDescription warpHello(const std::string& serverName) {
  return {
      .cipherSuites = {tls::kGrease, 0xCCA9, 0xC02B, 0xC00A, 0xC013, 0x1301, 0x0039, 0xC02F,
                       0x0035},
      .groups = {tls::kGroupX25519, tls::kGroupP256},
      .keyShares = {tls::kGrease, tls::kGroupX25519},
      .signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501,
                              0x0601, 0x0203, 0x0201},
      .alpn = {"http/1.1"},
      .extensions = {{.type = tls::kExtPadding,
                      .wire = wireOf(SNICurveExtension{.SNICurveLen = 1200, .WillPad = true})},
                     {.type = tls::kExtSupportedGroups},
                     {.type = 11, .body = {0x01, 0x00}},  // EC point formats: uncompressed
                     {.type = tls::kExtSessionTicket},
                     {.type = tls::kExtAlpn},
                     {.type = tls::kExtSignatureAlgorithms},
                     {.type = tls::kExtKeyShare},
                     {.type = 45, .body = {0x01, 0x01}},  // PSK modes: psk_dhe_ke
                     {.type = tls::kExtServerName,
                      .wire = wireOf(SNIExtension{.ServerName = serverName})}},
  };
}

}  // namespace quillnet::enginebridge::warp
