/*
 * Guesses a connection's protocol from its first bytes by trying one parser per protocol.
 * sniffStream runs TLS, HTTP and DNS over TCP in that order: the first to answer Found wins, and
 * otherwise a single NeedMore keeps the question open. The parsers start at the beginning of data
 * and keep nothing between calls, so a caller asked for more passes the earlier bytes again
 * together with the new ones. sniffPacket goes straight to the DNS message parser, which never
 * asks for more.
 */
#include "engine/sniff.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/dns_message.h"

namespace quillnet::engine::sniff {
namespace {

using State = Sniffed::State;

Sniffed found(std::string protocol, std::string domain) {
  return Sniffed{State::Found, std::move(protocol), std::move(domain)};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A host name as sent; anything with bytes outside a name's alphabet is not taken.
bool plausibleHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
  });
}

// A cursor over the ClientHello that reports running out of bytes rather than failing.
struct Reader {
  std::span<const uint8_t> data;
  size_t pos = 0;
  bool shortOf = false;
  // Once shortOf is set it stays set: later reads give 0 and skips do nothing, so sniffTls can
  // chain calls and test the flag afterwards.
  bool need(size_t n) {
    if (pos + n > data.size()) shortOf = true;
    return !shortOf;
  }
  size_t u8() { return need(1) ? data[pos++] : 0; }
  size_t u16() {
    if (!need(2)) return 0;
    size_t v = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    return v;
  }
  bool skip(size_t n) {
    if (!need(n)) return false;
    pos += n;
    return true;
  }
};

Sniffed sniffTls(std::span<const uint8_t> data) {
  if (data.size() < 6) return {State::NeedMore};
  if (data[0] != 0x16 || data[1] != 0x03 || data[5] != 0x01) return {};
  size_t recordLength = size_t(data[3]) << 8 | data[4];
  // The ClientHello may span records; its start is enough when it names the server early.
  Reader r{data.subspan(5, std::min(data.size() - 5, recordLength))};
  r.skip(4);   // handshake type and length
  r.skip(34);  // version and random
  r.skip(r.u8());
  r.skip(r.u16());
  r.skip(r.u8());
  size_t extensionsEnd = r.u16();
  // Added in a separate statement because u16 moves pos: the end counts from just after the length
  // field.
  extensionsEnd += r.pos;
  while (!r.shortOf && r.pos + 4 <= extensionsEnd) {
    size_t type = r.u16();
    size_t length = r.u16();
    if (type != 0) {
      r.skip(length);
      continue;
    }
    r.u16();  // server name list length
    size_t nameType = r.u8();
    size_t nameLength = r.u16();
    if (!r.need(nameLength)) break;
    std::string_view name(reinterpret_cast<const char*>(r.data.data() + r.pos), nameLength);
    if (nameType != 0 || !plausibleHost(name)) return found("tls", "");
    return found("tls", lower(name));
  }
  // Waiting helps only while the record itself is incomplete. If all of it is here and the hello
  // still runs out, the answer is TLS without a name, even when the hello goes on in another
  // record.
  if (r.shortOf && data.size() < 5 + recordLength) return {State::NeedMore};
  return found("tls", "");
}

Sniffed sniffHttp(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  static constexpr std::array<std::string_view, 9> kMethods = {
      "GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  bool method = false, prefix = false;
  for (auto m : kMethods) {
    if (text.starts_with(m)) method = true;
    // "PO" could still become "POST ", so the start of a method asks for more bytes.
    if (m.starts_with(text)) prefix = true;
  }
  if (!method) return prefix ? Sniffed{State::NeedMore} : Sniffed{};
  std::string head = lower(text.substr(0, std::min<size_t>(text.size(), 8192)));
  // The leading line break keeps a header such as X-Host from matching; the pattern is 7
  // characters long, hence at + 7 below.
  auto at = head.find("\r\nhost:");
  if (at != std::string::npos) {
    auto end = head.find("\r\n", at + 2);
    if (end != std::string::npos) {
      std::string_view host = std::string_view(head).substr(at + 7, end - at - 7);
      while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
      while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
      if (host.starts_with('[')) {
        // "[::1]:8080" gives "::1": the closing bracket is found at 4, so 3 characters are taken.
        // Without a closing bracket the host becomes empty, and so does the domain.
        host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
      } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
      }
      return found("http", plausibleHost(host) ? std::string(host) : "");
    }
  }
  if (head.find("\r\n\r\n") != std::string::npos || text.size() >= 8192) return found("http", "");
  return {State::NeedMore};
}

Sniffed sniffDnsMessage(std::span<const uint8_t> data) {
  auto message = dns::parse(data);
  if (!message || message->response || message->opcode != 0 || message->questions.empty()) {
    return {};
  }
  return found("dns", message->questions.front().name);
}

Sniffed sniffDnsStream(std::span<const uint8_t> data) {
  if (data.size() < 2) return {State::NeedMore};
  size_t length = size_t(data[0]) << 8 | data[1];
  if (length < 12) return {};
  // Fourteen bytes are enough for the header test below, which dismisses other protocols without
  // waiting for the whole length: "SSH-2.0" reads as a length of 21331, but its fifth byte, 0x32,
  // has opcode bits set.
  if (data.size() < 2 + 12) return {State::NeedMore};
  // A query header: QR clear, opcode 0, one or more questions.
  if ((data[2 + 2] & 0xf8) != 0 || (data[2 + 4] == 0 && data[2 + 5] == 0)) return {};
  if (data.size() < 2 + length) return {State::NeedMore};
  return sniffDnsMessage(data.subspan(2, length));
}

}  // namespace

Sniffed sniffStream(std::span<const uint8_t> data) {
  if (data.empty()) return {State::NeedMore};
  bool more = false;
  for (auto sniffer : {sniffTls, sniffHttp, sniffDnsStream}) {
    Sniffed s = sniffer(data);
    if (s.state == State::Found) return s;
    if (s.state == State::NeedMore) more = true;
  }
  return more ? Sniffed{State::NeedMore} : Sniffed{};
}

Sniffed sniffPacket(std::span<const uint8_t> data) { return sniffDnsMessage(data); }

}  // namespace quillnet::engine::sniff
