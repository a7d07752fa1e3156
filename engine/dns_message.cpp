/*
 * Turns DNS wire bytes into a Message, writes queries and record-free replies, and edits encoded
 * messages in place. Parsing moves one cursor through the header, the questions and the records;
 * the name and record readers check bounds as they go, and a false from them becomes nullopt in
 * parse. A record remembers the offset of its TTL, so a stored reply can be aged without being
 * encoded again. That ties a Message to the bytes it was read from: ageTtls needs the two to
 * belong together.
 */
#include "engine/dns_message.h"

#include <algorithm>

namespace quillnet::engine::dns {
namespace {

// Network byte order. Neither this nor get32 checks bounds, so the caller must have made sure of
// the 2 or 4 bytes.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  // Widened before the shift: a first byte of 0x80 or more, shifted by 24 as an int, would not
  // fit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Reads a possibly compressed name starting at `pos`; `pos` moves past the name as written.
bool readName(std::span<const uint8_t> data, size_t& pos, std::string& name) {
  name.clear();
  size_t at = pos;
  bool jumped = false;
  int jumps = 0;
  size_t length = 0;
  for (;;) {
    if (at >= data.size()) return false;
    uint8_t len = data[at];
    if ((len & 0xc0) == 0xc0) {
      // Without the limit a pointer to itself would keep this loop going forever.
      if (at + 1 >= data.size() || ++jumps > 64) return false;
      // The offset has 14 bits: 0xc0 0x0c gives 12, the first byte after the header.
      size_t target = size_t(len & 0x3f) << 8 | data[at + 1];
      // The name as written ends at its first pointer; later jumps must not move `pos`.
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if (len & 0xc0) return false;  // reserved label types
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if (at + 1 + len > data.size()) return false;
    // Counts length bytes too, so "a.test" adds 2 + 5 = 7.
    length += len + 1;
    if (length > 255) return false;
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(data[at + 1 + i]);
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    at += 1 + len;
  }
}

bool readRecord(std::span<const uint8_t> data, size_t& pos, Record& r) {
  if (!readName(data, pos, r.name)) return false;
  // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes.
  if (pos + 10 > data.size()) return false;
  r.type = get16(&data[pos]);
  r.klass = get16(&data[pos + 2]);
  r.ttlOffset = pos + 4;
  r.ttl = get32(&data[pos + 4]);
  size_t rdlength = get16(&data[pos + 8]);
  pos += 10;
  if (pos + rdlength > data.size()) return false;
  r.data.assign(data.begin() + long(pos), data.begin() + long(pos + rdlength));
  pos += rdlength;
  return true;
}

}  // namespace

std::optional<Message> parse(std::span<const uint8_t> data) {
  if (data.size() < 12) return std::nullopt;
  Message m;
  m.id = get16(&data[0]);
  m.flags = get16(&data[2]);
  m.response = (m.flags & 0x8000) != 0;
  m.opcode = (m.flags >> 11) & 0x0f;
  m.rcode = m.flags & 0x0f;
  // As size_t the sum and product below cannot wrap. A 512-byte message may claim at most 102
  // entries.
  size_t qd = get16(&data[4]), an = get16(&data[6]), ns = get16(&data[8]), ar = get16(&data[10]);
  size_t pos = 12;
  // Every entry takes at least 5 bytes; counts beyond that cannot be honest.
  if ((qd + an + ns + ar) * 5 > data.size()) return std::nullopt;
  for (size_t i = 0; i < qd; ++i) {
    Question q;
    if (!readName(data, pos, q.name) || pos + 4 > data.size()) return std::nullopt;
    q.type = get16(&data[pos]);
    q.klass = get16(&data[pos + 2]);
    pos += 4;
    m.questions.push_back(std::move(q));
  }
  // The answers come first on the wire, so the index alone tells the section.
  for (size_t i = 0; i < an + ns + ar; ++i) {
    Record r;
    if (!readRecord(data, pos, r)) return std::nullopt;
    (i < an ? m.answers : m.others).push_back(std::move(r));
  }
  return m;
}

std::vector<uint8_t> buildQuery(uint16_t id, const std::string& name, uint16_t type) {
  std::vector<uint8_t> out;
  put16(out, id);
  put16(out, 0x0100);  // recursion desired
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // A length byte above 63 would read as a pointer or a reserved type, so a label is cut there
    // and its rest skipped.
    size_t len = std::min<size_t>(dot - start, 63);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), name.begin() + long(start), name.begin() + long(start + len));
    start = dot + 1;
  }
  out.push_back(0);
  put16(out, type);
  put16(out, kClassIn);
  return out;
}

std::vector<uint8_t> buildEmptyReply(const Message& query, int rcode) {
  std::vector<uint8_t> out;
  put16(out, query.id);
  // QR, the query's opcode and RD, RA, and the rcode.
  uint16_t flags = static_cast<uint16_t>(0x8000 | (query.opcode << 11) | (query.flags & 0x0100) |
                                         0x0080 | (rcode & 0x0f));
  // A query with flags 0x0100 answered with rcode 2 gets 0x8182.
  put16(out, flags);
  size_t qd = std::min<size_t>(query.questions.size(), 1);
  put16(out, static_cast<uint16_t>(qd));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  if (qd == 1) {
    const Question& q = query.questions.front();
    // Only the encoded name is wanted; the zero ID and type are cut off again.
    std::vector<uint8_t> name = buildQuery(0, q.name, 0);
    // The encoded name sits between the 12-byte header and the 4-byte type and class.
    out.insert(out.end(), name.begin() + 12, name.end() - 4);
    put16(out, q.type);
    put16(out, q.klass);
  }
  return out;
}

void setId(std::span<uint8_t> data, uint16_t id) {
  if (data.size() < 2) return;
  data[0] = static_cast<uint8_t>(id >> 8);
  data[1] = static_cast<uint8_t>(id);
}

void ageTtls(std::span<uint8_t> data, const Message& message, uint32_t elapsed) {
  auto age = [&](const Record& r) {
    if (r.type == kTypeOpt || r.ttlOffset + 4 > data.size()) return;  // OPT's TTL holds flags
    // Starts from the parsed TTL, not the bytes, so repeated calls with one Message do not add up.
    // The comparison keeps 60 - 100 from wrapping to a huge value.
    uint32_t ttl = r.ttl > elapsed ? r.ttl - elapsed : 0;
    uint8_t* p = data.data() + r.ttlOffset;
    p[0] = static_cast<uint8_t>(ttl >> 24);
    p[1] = static_cast<uint8_t>(ttl >> 16);
    p[2] = static_cast<uint8_t>(ttl >> 8);
    p[3] = static_cast<uint8_t>(ttl);
  };
  for (const auto& r : message.answers) age(r);
  for (const auto& r : message.others) age(r);
}

std::optional<uint32_t> minAnswerTtl(const Message& message) {
  std::optional<uint32_t> least;
  for (const auto& r : message.answers) {
    if (!least || r.ttl < *least) least = r.ttl;
  }
  return least;
}

std::vector<std::vector<uint8_t>> answerAddresses(const Message& message) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : message.answers) {
    // The length check lets callers tell the family by size; other types, such as CNAME, are
    // skipped.
    if ((r.type == kTypeA && r.data.size() == 4) || (r.type == kTypeAaaa && r.data.size() == 16)) {
      out.push_back(r.data);
    }
  }
  return out;
}

}  // namespace quillnet::engine::dns
