#include "enginebridge/internal/warp/tls_hello.h"

namespace quillnet::enginebridge::warp {
namespace {

void put8(Bytes& out, size_t v) { out.push_back(static_cast<uint8_t>(v)); }
void put16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put24(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  put16(out, v & 0xFFFF);
}

// Appends an extension header and body.
void putExtension(Bytes& out, uint16_t type, const Bytes& body) {
  put16(out, type);
  put16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

size_t SNIExtension::Len() const { return ServerName.empty() ? 0 : 9 + ServerName.size(); }

void SNIExtension::appendTo(Bytes& out) const {
  if (ServerName.empty()) return;
  size_t n = ServerName.size();
  put16(out, 0);
  put16(out, n + 5);
  put16(out, n + 3);
  put8(out, 0);
  put16(out, n);
  out.insert(out.end(), ServerName.begin(), ServerName.end());
}

size_t SNICurveExtension::Len() const { return WillPad ? 4 + static_cast<size_t>(SNICurveLen) : 0; }

void SNICurveExtension::appendTo(Bytes& out) const {
  if (!WillPad) return;
  put16(out, 21);
  put16(out, static_cast<size_t>(SNICurveLen));
  out.insert(out.end(), static_cast<size_t>(SNICurveLen), 0);
}

uint16_t greaseValue(uint8_t randomByte) {
  uint8_t b = static_cast<uint8_t>((randomByte & 0xF0) | 0x0A);
  return static_cast<uint16_t>(b << 8 | b);
}

Bytes buildClientHello(const ClientHelloParams& params) {
  Bytes ext;
  SNICurveExtension{.SNICurveLen = 1200, .WillPad = true}.appendTo(ext);
  putExtension(ext, 0x000A, {0x00, 0x04, 0x00, kGroupX25519, 0x00, kGroupP256});
  putExtension(ext, 0x000B, {0x01, 0x00});
  putExtension(ext, 0x0023, {});
  {
    const std::string proto = "http/1.1";
    Bytes body;
    put16(body, proto.size() + 1);
    put8(body, proto.size());
    body.insert(body.end(), proto.begin(), proto.end());
    putExtension(ext, 0x0010, body);
  }
  {
    Bytes body;
    put16(body, kOfferedSignatureAlgorithms.size() * 2);
    for (uint16_t alg : kOfferedSignatureAlgorithms) put16(body, alg);
    putExtension(ext, 0x000D, body);
  }
  {
    Bytes shares;
    put16(shares, params.greaseGroup);
    put16(shares, 1);
    put8(shares, 0);
    put16(shares, kGroupX25519);
    put16(shares, params.x25519Public.size());
    shares.insert(shares.end(), params.x25519Public.begin(), params.x25519Public.end());
    Bytes body;
    put16(body, shares.size());
    body.insert(body.end(), shares.begin(), shares.end());
    putExtension(ext, 0x0033, body);
  }
  putExtension(ext, 0x002D, {0x01, 0x01});
  SNIExtension{.ServerName = params.serverName}.appendTo(ext);

  Bytes body;
  put16(body, 0x0303);
  body.insert(body.end(), params.random.begin(), params.random.end());
  put8(body, params.sessionId.size());
  body.insert(body.end(), params.sessionId.begin(), params.sessionId.end());
  put16(body, (kOfferedSuites.size() + 1) * 2);
  put16(body, params.greaseSuite);
  for (uint16_t suite : kOfferedSuites) put16(body, suite);
  put8(body, 1);
  put8(body, 0);
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());

  Bytes message;
  put8(message, 1);
  put24(message, body.size());
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

}  // namespace quillnet::enginebridge::warp
