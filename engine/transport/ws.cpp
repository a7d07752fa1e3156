/*
 * Turns a byte stream into the client end of a WebSocket. wsHandshake wraps the inner stream, runs
 * the upgrade on it and hands the wrapper out only when the reply has passed its checks, so reads
 * and writes always follow a finished handshake. Reads keep their place between calls, as the rest
 * of the current data frame plus its mask and phase, so one frame may span several reads and one
 * read several frames. Each write becomes one masked binary frame. The options are read separately
 * from the JSON transport object.
 */
#include "engine/transport/ws.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace quillnet::engine::proxy {
namespace {

// EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL, which
// lands on the string's own terminator. The 16-byte nonce gives 4 * (18 / 3) = 24 characters, the
// 20-byte digest 28.
std::string base64(const uint8_t* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool unsafeInHeader(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Binary messages over a WebSocket, client side: our frames are masked, the server's are not
// (a masked server frame is unmasked all the same).
class WsStream final : public CoStream {
 public:
  explicit WsStream(StreamPtr inner) : CoStream(std::move(inner)) {}

  awaitable<Status> handshake(const WsOptions& options, const std::string& defaultHost) {
    std::array<uint8_t, 16> nonce;
    randomBytes(nonce.data(), nonce.size());
    std::string key = base64(nonce.data(), nonce.size());
    std::string host = defaultHost;
    std::string extra;
    for (const auto& [name, value] : options.headers) {
      // Header names ignore case. The host is kept out of `extra` so that the request has a single
      // Host line; of several, the last one wins.
      if (strcasecmp(name.c_str(), "host") == 0) {
        host = value;
      } else {
        extra += fmt::format("{}: {}\r\n", name, value);
      }
    }
    // Each line in `extra` brings its own line end, so the closing one makes the blank line that
    // ends the head, also with no extra headers.
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
        options.path, host, key, extra);
    if (auto ec = co_await writeAll(asio::buffer(request)); ec) {
      co_return errorf("websocket handshake: {}", ec.message());
    }
    // The reply head, byte by byte from the buffer; what follows it is the first frame.
    std::string head;
    for (;;) {
      if (auto ec = co_await need(1); ec) co_return errorf("websocket handshake: {}", ec.message());
      head.push_back(static_cast<char>(*peek()));
      consume(1);
      if (head.ends_with("\r\n\r\n")) break;
      // Bounds the memory spent on a peer that never sends the blank line.
      if (head.size() > 16 * 1024) co_return Error("websocket handshake: reply head too long");
    }
    if (!head.starts_with("HTTP/1.1 101")) {
      co_return errorf("websocket handshake: {}", head.substr(0, head.find("\r\n")));
    }
    // The server hashes the key's base64 text, not the raw nonce, joined to this GUID from the
    // WebSocket standard. A matching value shows that the reply answers this very request.
    std::string expect = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(expect.data()), expect.size(), digest);
    std::string accept = base64(digest, sizeof(digest));
    bool accepted = false;
    std::size_t pos = 0;
    // Starts after the first line end, so the status line is never taken for a header. `pos` moves
    // on before any `continue`, and the blank line at the end has no colon and is skipped.
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      auto end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end == std::string::npos ? 0 : end - pos);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      if (strcasecmp(name.c_str(), "sec-websocket-accept") == 0 && value == accept) {
        accepted = true;
      }
    }
    if (!accepted) co_return Error("websocket handshake: wrong accept key");
    co_return Status();
  }

 protected:
  awaitable<IoResult> doRead(asio::mutable_buffer buffer) override {
    while (remaining_ == 0) {
      if (auto ec = co_await nextFrame(); ec) co_return IoResult{ec, 0};
    }
    // Stops at the frame's end, because the bytes after it are the next head. The minimum is taken
    // in 64 bits, before narrowing.
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), remaining_));
    auto [ec, n] = co_await readThrough(asio::mutable_buffer(buffer.data(), want));
    auto* out = static_cast<uint8_t*>(buffer.data());
    if (masked_) unmask(out, n);
    remaining_ -= n;
    // The data of further frames already buffered goes into the same read: a server that
    // writes small frames would otherwise cost a read, and the relay a write, per frame.
    while (!ec && n < buffer.size() && (remaining_ > 0 || startBufferedFrame())) {
      // Uses buffered bytes only, so a read that has data never waits for more. With a 2,500-byte
      // buffer and 1,000-byte frames all buffered, it hands out 1000 + 1000 + 500 and leaves 500
      // in `remaining_` for the next read.
      std::size_t take =
          static_cast<std::size_t>(std::min<uint64_t>({buffer.size() - n, remaining_, buffered()}));
      if (take == 0 && remaining_ == 0) continue;  // an empty frame
      if (take == 0) break;
      std::memcpy(out + n, peek(), take);
      consume(take);
      if (masked_) unmask(out + n, take);
      remaining_ -= take;
      n += take;
    }
    co_return IoResult{ec, n};
  }

  awaitable<IoResult> doWrite(asio::const_buffer buffer) override {
    // One frame carries at most 1 MiB; the returned count tells the caller how much of a larger
    // buffer was taken.
    std::size_t size = std::min<std::size_t>(buffer.size(), 1 << 20);
    out_.clear();
    out_.push_back(0x82);  // final fragment, binary
    if (size < 126) {
      out_.push_back(static_cast<uint8_t>(0x80 | size));
    } else if (size <= 0xffff) {
      // 126 announces a two-byte length, high byte first: 300 bytes give 0xFE 0x01 0x2C.
      out_.push_back(0x80 | 126);
      out_.push_back(static_cast<uint8_t>(size >> 8));
      out_.push_back(static_cast<uint8_t>(size));
    } else {
      out_.push_back(0x80 | 127);
      for (int i = 7; i >= 0; --i) out_.push_back(static_cast<uint8_t>(uint64_t(size) >> (8 * i)));
    }
    std::array<uint8_t, 4> mask;
    randomBytes(mask.data(), mask.size());
    out_.insert(out_.end(), mask.begin(), mask.end());
    std::size_t start = out_.size();
    auto* p = static_cast<const uint8_t*>(buffer.data());
    out_.insert(out_.end(), p, p + size);
    // Masks the copy in `out_`, as the caller's buffer must stay unchanged.
    applyMask(out_.data() + start, size, mask, 0);
    auto ec = co_await writeAll(asio::buffer(out_));
    co_return IoResult{ec, ec ? 0 : size};
  }

 private:
  static void applyMask(uint8_t* data, std::size_t n, const std::array<uint8_t, 4>& mask,
                        std::size_t offset) {
    std::size_t i = 0;
    // Word at a time once aligned to the mask's phase.
    while (i < n && (offset + i) % 4 != 0) {
      data[i] ^= mask[(offset + i) % 4];
      ++i;
    }
    // Holds the mask twice in memory order, so the XOR is right on any byte order. With offset 3
    // and 14 bytes, one byte goes first, then a chunk of 8, then 5 singly.
    uint64_t word;
    std::memcpy(&word, mask.data(), 4);
    std::memcpy(reinterpret_cast<uint8_t*>(&word) + 4, mask.data(), 4);
    for (; i + 8 <= n; i += 8) {
      uint64_t chunk;
      std::memcpy(&chunk, data + i, 8);
      chunk ^= word;
      std::memcpy(data + i, &chunk, 8);
    }
    for (; i < n; ++i) data[i] ^= mask[(offset + i) % 4];
  }

  // Carries the mask's phase over to the next piece of the same frame: after 5 bytes the next
  // piece starts at mask byte 1.
  void unmask(uint8_t* data, std::size_t n) {
    applyMask(data, n, readMask_, maskOffset_);
    maskOffset_ = (maskOffset_ + n) % 4;
  }

  struct Head {
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t len = 0;
  };
  // The size of a frame's head, from its second byte.
  static std::size_t headSize(uint8_t b1) {
    std::size_t len = b1 & 0x7f;
    // A second byte of 0xFE means masked with a two-byte length: 2 + 2 + 4 = 8.
    return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
  }
  // Takes the head at the front of the buffer, which holds all of it.
  Head takeHead() {
    const uint8_t* h = peek();
    Head head{static_cast<uint8_t>(h[0] & 0x0f), (h[1] & 0x80) != 0, uint64_t{h[1]} & 0x7f};
    const std::size_t size = headSize(h[1]);
    if (head.len == 126) head.len = uint64_t{h[2]} << 8 | h[3];
    if (head.len == 127) {
      head.len = 0;
      for (int i = 0; i < 8; ++i) head.len = head.len << 8 | h[2 + i];
    }
    // The mask is the last four bytes of the head in every length form. Overwriting the old one
    // does no harm, since heads are taken only when `remaining_` is 0.
    if (head.masked) std::memcpy(readMask_.data(), h + size - 4, 4);
    consume(size);
    return head;
  }
  // Message borders and the text or binary kind are not kept: opcodes 0 to 2 all feed one run of
  // bytes.
  void startData(const Head& head) {
    masked_ = head.masked;
    maskOffset_ = 0;
    remaining_ = head.len;
  }
  // Starts the next data frame when its head is buffered already; anything else (a head cut
  // short, a control frame) is left to nextFrame.
  bool startBufferedFrame() {
    // The second byte tells the head's size, so two bytes must be there before it is looked at.
    // Nothing is consumed on false.
    if (buffered() < 2 || buffered() < headSize(peek()[1]) || (peek()[0] & 0x0f) > 0x2) {
      return false;
    }
    startData(takeHead());
    return true;
  }

  // Reads frame headers until a data frame begins; control frames are skipped, a close frame
  // ends the stream.
  awaitable<error_code> nextFrame() {
    for (;;) {
      if (auto ec = co_await need(2); ec) co_return ec;
      if (auto ec = co_await need(headSize(peek()[1])); ec) co_return ec;
      Head head = takeHead();
      if (head.opcode == 0x8) co_return asio::error::eof;
      if (head.opcode >= 0x8) {
        // Ping and pong: drop the payload.
        if (head.len > 125) co_return asio::error::invalid_argument;
        if (auto ec = co_await need(static_cast<std::size_t>(head.len)); ec) co_return ec;
        consume(static_cast<std::size_t>(head.len));
        continue;
      }
      if (head.opcode > 0x2) co_return asio::error::invalid_argument;
      startData(head);
      // An empty data frame has nothing for the reader, so the search goes on.
      if (head.len > 0) co_return error_code();
    }
  }

  // Payload bytes of the current data frame not handed out yet. At 0, the next unread byte is the
  // start of a frame head.
  uint64_t remaining_ = 0;
  bool masked_ = false;
  std::array<uint8_t, 4> readMask_{};
  std::size_t maskOffset_ = 0;
  // Reused by each write and read by the inner stream until that write ends, so writes must not
  // overlap.
  Bytes out_;
};

}  // namespace

WsOptions readWsOptions(const FieldReader& transport, std::string& unsupported) {
  WsOptions options;
  std::string path = transport.str("path");
  if (!path.empty()) {
    if (path.front() != '/') path.insert(path.begin(), '/');
    // A space would end the path early in the request line, a line break the line itself.
    if (path.find_first_of(" \r\n") != std::string::npos) transport.fail("path", "invalid path");
    options.path = path;
  }
  if (FieldReader headers = transport.object("headers"); headers.present()) {
    for (const auto& [name, value] : headers.value()->items()) {
      if (name.empty() || unsafeInHeader(name) || name.find(':') != std::string::npos) {
        headers.fail(name, "invalid header name");
      }
      // A list gives one header line per text, all under the same name.
      for (const auto& v : headers.strList(name)) {
        if (unsafeInHeader(v)) headers.fail(name, "invalid header value");
        options.headers.emplace_back(name, v);
      }
    }
  }
  // Keeps a reason that was set earlier; only the first one is reported.
  if (transport.integer("max_early_data", 0, 1 << 20) > 0 && unsupported.empty()) {
    unsupported = "unsupported transport feature: ws early data";
  }
  return options;
}

// `options` and `host` are references and must outlive the awaited call. On failure the inner
// stream is destroyed along with the wrapper.
awaitable<Result<StreamPtr>> wsHandshake(StreamPtr inner, const WsOptions& options,
                                         const std::string& host) {
  auto stream = std::make_unique<WsStream>(std::move(inner));
  auto status = co_await stream->handshake(options, host);
  if (!status.ok()) co_return status.error();
  co_return StreamPtr(std::move(stream));
}

}  // namespace quillnet::engine::proxy
