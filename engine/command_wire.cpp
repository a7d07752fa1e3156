/*
 * Turns command channel messages into length-prefixed frames and back. Encoding goes through
 * Writer, which leaves room for the header, appends fields in big-endian order and fills in the
 * length at the end. Decoding takes three steps: bodyLength checks the header, decodeBody the
 * version and type, and a decoder for that type reads the payload through Reader. Fields carry no
 * names or tags, so an encoder and its decoder must list them in the same order with the same
 * widths. The decoders refuse leftover bytes.
 */
#include "engine/command_wire.h"

#include <cstring>

namespace quillnet::engine::wire {
namespace {

class Writer {
 public:
  explicit Writer(FrameType type) {
    // Room for the length, which is not known until finish().
    out_.resize(kHeaderSize);
    u8(kVersion);
    u8(static_cast<uint8_t>(type));
  }
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { be(v, 2); }
  void u32(uint32_t v) { be(v, 4); }
  // Going through the unsigned type keeps the bit pattern, so -5 travels as ff ff ff fb and
  // Reader::i32 turns it back.
  void i32(int32_t v) { be(static_cast<uint32_t>(v), 4); }
  void i64(int64_t v) { be(static_cast<uint64_t>(v), 8); }
  // Longer texts are cut to the bound, like every other peer of this format would refuse them.
  void str(std::string_view s) {
    // The cut counts bytes, and its bound of 1024 also guarantees that the size fits the 16-bit
    // length.
    s = s.substr(0, kMaxString);
    u16(static_cast<uint16_t>(s.size()));
    out_.append(s);
  }
  void bytes(const uint8_t* data, size_t n) { out_.append(reinterpret_cast<const char*>(data), n); }
  // Writes the length of what follows the header and gives the buffer away, so the Writer is
  // finished with. A successful reply without text has version, type, flag and a two-byte string
  // length, giving the header 00 00 00 05.
  std::string finish() {
    uint32_t n = static_cast<uint32_t>(out_.size() - kHeaderSize);
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>(n >> (24 - 8 * i));
    return std::move(out_);
  }

 private:
  void be(uint64_t v, int size) {
    // Sends the highest byte first: 300 in two bytes becomes 01 2c.
    for (int i = size - 1; i >= 0; --i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string out_;
};

// Reads fields from a view without copying it, so the payload must outlive the Reader. A read that
// fails returns false and leaves its output alone, but part of the field may already be consumed;
// the decoders therefore stop at the first false.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool u8(uint8_t& v) {
    uint64_t x;
    if (!be(x, 1)) return false;
    v = static_cast<uint8_t>(x);
    return true;
  }
  bool u16(uint16_t& v) {
    uint64_t x;
    if (!be(x, 2)) return false;
    v = static_cast<uint16_t>(x);
    return true;
  }
  bool u32(uint32_t& v) {
    uint64_t x;
    if (!be(x, 4)) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  bool i32(int32_t& v) {
    uint32_t x;
    if (!u32(x)) return false;
    v = static_cast<int32_t>(x);
    return true;
  }
  bool i64(int64_t& v) {
    uint64_t x;
    if (!be(x, 8)) return false;
    v = static_cast<int64_t>(x);
    return true;
  }
  bool boolean(bool& v) {
    uint8_t x;
    // Just 0 and 1 are accepted, so a flag has a single valid encoding.
    if (!u8(x) || x > 1) return false;
    v = x == 1;
    return true;
  }
  bool str(std::string& s) {
    uint16_t n;
    if (!u16(n) || n > kMaxString || data_.size() - pos_ < n) return false;
    s.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool bytes(uint8_t* out, size_t n) {
    if (data_.size() - pos_ < n) return false;
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // Checked last by the decoders, so that a payload with extra bytes is refused.
  bool done() const { return pos_ == data_.size(); }

 private:
  bool be(uint64_t& v, size_t n) {
    // pos_ stays within the data, so this subtraction cannot wrap, whereas a test of pos_ + n
    // could overflow for a huge n.
    if (data_.size() - pos_ < n) return false;
    v = 0;
    // The cast to uint8_t matters where char is signed: byte ff would otherwise extend to all ones
    // and spoil the bytes already read.
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += n;
    return true;
  }
  std::string_view data_;
  size_t pos_ = 0;
};

Error malformed(std::string_view what) { return errorf("malformed {} frame", what); }

}  // namespace

std::string encodeHello(const Hello& hello) {
  Writer w(FrameType::Hello);
  w.bytes(hello.secret.data(), hello.secret.size());
  w.u8(static_cast<uint8_t>(hello.command));
  w.i64(hello.intervalNs);
  w.str(hello.groupTag);
  w.str(hello.outboundTag);
  return w.finish();
}

std::string encodeReply(const Reply& reply) {
  Writer w(FrameType::Result);
  w.u8(reply.ok ? 1 : 0);
  w.str(reply.message);
  return w.finish();
}

std::string encodeStatus(const StatusReport& r) {
  Writer w(FrameType::Status);
  w.i64(r.memory);
  w.i32(r.goroutines);
  w.i32(r.connectionsIn);
  w.i32(r.connectionsOut);
  w.u8(r.trafficAvailable ? 1 : 0);
  w.i64(r.uplink);
  w.i64(r.downlink);
  w.i64(r.uplinkTotal);
  w.i64(r.downlinkTotal);
  return w.finish();
}

std::string encodeGroups(const std::vector<OutboundGroup>& groups) {
  Writer w(FrameType::Groups);
  // The count written must equal the number of groups that follow, so the cut to the bound comes
  // first and the loop uses the same figure.
  size_t count = std::min(groups.size(), kMaxGroups);
  w.u32(static_cast<uint32_t>(count));
  for (size_t g = 0; g < count; ++g) {
    const auto& group = groups[g];
    w.str(group.tag);
    w.str(group.type);
    w.u8(group.selectable ? 1 : 0);
    w.str(group.selected);
    w.u8(group.isExpand ? 1 : 0);
    size_t items = std::min(group.items.size(), kMaxItems);
    w.u32(static_cast<uint32_t>(items));
    for (size_t i = 0; i < items; ++i) {
      const auto& item = group.items[i];
      w.str(item.tag);
      w.str(item.type);
      w.i64(item.urlTestTime);
      w.i32(item.urlTestDelay);
    }
  }
  return w.finish();
}

// The caller must supply four readable bytes. Lengths below 2 are refused because version and type
// are part of the body. Checking here lets a caller refuse an oversized frame before it reads or
// stores the body.
Result<size_t> bodyLength(const uint8_t* header, size_t limit) {
  size_t n = size_t(header[0]) << 24 | size_t(header[1]) << 16 | size_t(header[2]) << 8 |
             size_t(header[3]);
  if (n < 2 || n > limit) return Error("frame length out of bounds");
  return n;
}

Result<Frame> decodeBody(std::string_view body) {
  if (body.size() < 2) return Error("frame too short");
  if (static_cast<uint8_t>(body[0]) != kVersion) {
    return errorf("unsupported frame version {}", static_cast<uint8_t>(body[0]));
  }
  uint8_t type = static_cast<uint8_t>(body[1]);
  if (type < 1 || type > 4) return errorf("unknown frame type {}", type);
  return Frame{static_cast<FrameType>(type), std::string(body.substr(2))};
}

Result<Hello> decodeHello(std::string_view payload) {
  Reader r(payload);
  Hello hello;
  uint8_t command;
  if (!r.bytes(hello.secret.data(), hello.secret.size()) || !r.u8(command) ||
      !r.i64(hello.intervalNs) || !r.str(hello.groupTag) || !r.str(hello.outboundTag) ||
      !r.done()) {
    return malformed("hello");
  }
  // The raw byte is checked before the cast, so an unlisted value does not become a Command.
  if (command != 1 && command != 5 && command != 6 && command != 7) {
    return errorf("unknown command {}", command);
  }
  if (hello.intervalNs < 0) return malformed("hello");
  hello.command = static_cast<Command>(command);
  return hello;
}

Result<Reply> decodeReply(std::string_view payload) {
  Reader r(payload);
  Reply reply;
  if (!r.boolean(reply.ok) || !r.str(reply.message) || !r.done()) return malformed("result");
  return reply;
}

Result<StatusReport> decodeStatus(std::string_view payload) {
  Reader r(payload);
  StatusReport s;
  if (!r.i64(s.memory) || !r.i32(s.goroutines) || !r.i32(s.connectionsIn) ||
      !r.i32(s.connectionsOut) || !r.boolean(s.trafficAvailable) || !r.i64(s.uplink) ||
      !r.i64(s.downlink) || !r.i64(s.uplinkTotal) || !r.i64(s.downlinkTotal) || !r.done()) {
    return malformed("status");
  }
  return s;
}

Result<std::vector<OutboundGroup>> decodeGroups(std::string_view payload) {
  Reader r(payload);
  uint32_t count;
  // The claimed count is bounded but not used to reserve memory; the vectors grow as entries are
  // really read, so a short payload with a large count fails early.
  if (!r.u32(count) || count > kMaxGroups) return malformed("groups");
  std::vector<OutboundGroup> groups;
  size_t totalItems = 0;
  for (uint32_t g = 0; g < count; ++g) {
    OutboundGroup group;
    uint32_t items;
    // The item bound holds for one group and for all together: two groups of 40000 pass alone, but
    // their sum of 80000 exceeds 65536. Because items is checked before it is added, the sum stays
    // small enough not to overflow.
    if (!r.str(group.tag) || !r.str(group.type) || !r.boolean(group.selectable) ||
        !r.str(group.selected) || !r.boolean(group.isExpand) || !r.u32(items) ||
        items > kMaxItems || (totalItems += items) > kMaxItems) {
      return malformed("groups");
    }
    for (uint32_t i = 0; i < items; ++i) {
      GroupItem item;
      if (!r.str(item.tag) || !r.str(item.type) || !r.i64(item.urlTestTime) ||
          !r.i32(item.urlTestDelay)) {
        return malformed("groups");
      }
      group.items.push_back(std::move(item));
    }
    groups.push_back(std::move(group));
  }
  if (!r.done()) return malformed("groups");
  return groups;
}

}  // namespace quillnet::engine::wire
