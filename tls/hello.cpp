/*
 * Serialises a ClientHello from a fixed description and the values drawn for one connection.
 * buildClientHello writes the fields before the extensions into one buffer, encodes the extensions
 * one by one in the described order, and joins the parts at the end, so that length prefixes come
 * from finished buffers. Padding is filled in last, because its length depends on the size of the
 * rest. greaseValues turns random bytes into the values a caller hands in through
 * HelloInputs::grease.
 */
#include "tls/hello.h"

#include <algorithm>

namespace quillnet::tls {
namespace {

void put8(Bytes& out, size_t v) { out.push_back(static_cast<uint8_t>(v)); }
// Big-endian, as TLS writes its integers. Only the low 16 bits are kept, so v must be below 65536.
void put16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put24(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  put16(out, v & 0xFFFF);
}
void putBytes(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

void putExtension(Bytes& out, uint16_t type, const Bytes& body) {
  put16(out, type);
  put16(out, body.size());
  putBytes(out, body);
}

// Keeps the high nibble, sets the low one to A and doubles the byte: 0x37 becomes 0x3A, then
// 0x3A3A.
uint16_t greaseValue(uint8_t randomByte) {
  uint8_t b = static_cast<uint8_t>((randomByte & 0xF0) | 0x0A);
  return static_cast<uint16_t>(b << 8 | b);
}

// A list of 16-bit codes with a length prefix of `prefix` bytes; kGrease becomes `grease`.
Bytes codeList(const std::vector<uint16_t>& codes, uint16_t grease, size_t prefix) {
  Bytes body;
  // The prefix counts bytes, not codes: two versions with a one-byte prefix start with 4.
  if (prefix == 1) {
    put8(body, codes.size() * 2);
  } else {
    put16(body, codes.size() * 2);
  }
  for (uint16_t code : codes) put16(body, code == kGrease ? grease : code);
  return body;
}

Bytes serverNameBody(const std::string& name) {
  Bytes body;
  // The list holds one entry, and the 3 covers its type byte and two length bytes: a 10-byte name
  // gives 13, 0, 10.
  put16(body, name.size() + 3);
  put8(body, 0);  // host_name
  put16(body, name.size());
  body.insert(body.end(), name.begin(), name.end());
  return body;
}

Bytes keyShareBody(const HelloDescription& description, const HelloInputs& in) {
  Bytes shares;
  for (uint16_t group : description.keyShares) {
    if (group == kGrease) {
      // The same slot fills supported_groups, so this share names a group the hello also lists
      // there.
      put16(shares, in.grease[kGreaseGroup]);
      put16(shares, 1);
      put8(shares, 0);
      continue;
    }
    auto found = std::find_if(in.keyShares.begin(), in.keyShares.end(),
                              [group](const auto& share) { return share.first == group; });
    // A described group without a key in the inputs is skipped, so the hello may carry fewer
    // shares than described.
    if (found == in.keyShares.end()) continue;
    put16(shares, group);
    put16(shares, found->second.size());
    putBytes(shares, found->second);
  }
  Bytes body;
  put16(body, shares.size());
  putBytes(body, shares);
  return body;
}

// BoringSSL's padding: a hello of 256 to 511 bytes grows to 512.
size_t boringPadding(size_t unpadded, bool& willPad) {
  willPad = unpadded > 0xFF && unpadded < 0x200;
  if (!willPad) return 0;
  // The extension's own header takes 4 bytes: 256 unpadded leaves 256, so the body is 252. At 508
  // only 4 are left, the body becomes 1 byte and the hello ends at 513.
  size_t length = 0x200 - unpadded;
  return length >= 4 + 1 ? length - 4 : 1;
}

}  // namespace

bool HelloDescription::offersTls13() const {
  return std::find(versions.begin(), versions.end(), kVersionTls13) != versions.end();
}

std::array<uint16_t, kGreaseSlots> greaseValues(const std::array<uint8_t, 2 * kGreaseSlots>& r) {
  std::array<uint16_t, kGreaseSlots> values{};
  for (size_t i = 0; i < values.size(); ++i) values[i] = greaseValue(r[2 * i]);
  if (values[kGreaseExtension1] == values[kGreaseExtension2]) {
    // Flips one bit in both high nibbles, which keeps the 0x?A?A form: 0x3A3A becomes 0x2A2A. A
    // hello must not carry two extensions of one type.
    values[kGreaseExtension2] ^= 0x1010;
  }
  return values;
}

Bytes alpnBody(const std::vector<std::string>& protocols) {
  Bytes list;
  for (const std::string& p : protocols) {
    put8(list, p.size());
    list.insert(list.end(), p.begin(), p.end());
  }
  Bytes body;
  put16(body, list.size());
  putBytes(body, list);
  return body;
}

Bytes buildClientHello(const HelloDescription& description, const HelloInputs& in) {
  Bytes head;
  // This field stays at TLS 1.2 even when 1.3 is offered; supported_versions carries the real
  // offer.
  put16(head, kVersionTls12);
  head.insert(head.end(), in.random.begin(), in.random.end());
  put8(head, in.sessionId.size());
  putBytes(head, in.sessionId);
  put16(head, description.cipherSuites.size() * 2);
  for (uint16_t suite : description.cipherSuites) {
    put16(head, suite == kGrease ? in.grease[kGreaseCipher] : suite);
  }
  put8(head, description.compressionMethods.size());
  putBytes(head, description.compressionMethods);

  // Every extension but the padding, whose length depends on the rest.
  std::vector<Bytes> encoded;
  size_t paddingAt = description.extensions.size();
  int greaseSeen = 0;
  for (size_t i = 0; i < description.extensions.size(); ++i) {
    const Extension& e = description.extensions[i];
    Bytes ext;
    // Even an empty `wire` gets its entry in `encoded`, which keeps its indices in step with
    // description.extensions; paddingAt relies on that.
    if (e.wire) {
      encoded.push_back(*e.wire);
      continue;
    }
    switch (e.type) {
      case kExtServerName:
        if (!in.serverName.empty()) putExtension(ext, e.type, serverNameBody(in.serverName));
        break;
      case kExtSupportedGroups:
        putExtension(ext, e.type, codeList(description.groups, in.grease[kGreaseGroup], 2));
        break;
      case kExtSignatureAlgorithms:
        putExtension(ext, e.type, codeList(description.signatureAlgorithms, 0, 2));
        break;
      case kExtAlpn:
        putExtension(ext, e.type, alpnBody(description.alpn));
        break;
      case kExtSupportedVersions:
        putExtension(ext, e.type, codeList(description.versions, in.grease[kGreaseVersion], 1));
        break;
      case kExtKeyShare:
        putExtension(ext, e.type, keyShareBody(description, in));
        // The cookie shares key_share's entry, so it follows that extension directly and is sent
        // only if the description lists key_share.
        if (!in.cookie.empty()) {
          Bytes cookie;
          put16(cookie, in.cookie.size());
          putBytes(cookie, in.cookie);
          putExtension(ext, kExtCookie, cookie);
        }
        break;
      case kExtPadding:
        paddingAt = i;
        break;
      case kGrease:
        putExtension(ext, in.grease[greaseSeen++ == 0 ? kGreaseExtension1 : kGreaseExtension2],
                     e.body);
        break;
      default:
        putExtension(ext, e.type, e.body);
    }
    encoded.push_back(std::move(ext));
  }
  if (paddingAt < description.extensions.size()) {
    size_t length = description.paddingLength;
    bool willPad = length > 0;
    if (!willPad) {
      // Handshake header, head and the extensions' length field. The padding's own entry is still
      // empty here and adds nothing.
      size_t unpadded = 4 + head.size() + 2;
      for (const Bytes& e : encoded) unpadded += e.size();
      length = boringPadding(unpadded, willPad);
    }
    if (willPad) putExtension(encoded[paddingAt], kExtPadding, Bytes(length, 0));
  }
  Bytes extensions;
  for (const Bytes& e : encoded) putBytes(extensions, e);

  Bytes message;
  put8(message, 1);  // client_hello
  // The handshake length leaves out its own 4-byte header but counts the extensions' 2-byte length
  // field.
  put24(message, head.size() + 2 + extensions.size());
  putBytes(message, head);
  put16(message, extensions.size());
  putBytes(message, extensions);
  return message;
}

}  // namespace quillnet::tls
