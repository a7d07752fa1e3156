/*
 * Carries a byte stream over a single HTTP/2 request, either plain or as gRPC messages, and reads
 * the options for both forms. h2Open checks the protocol agreed over TLS, picks the authority and
 * starts a Session, then wraps it in an H2Stream and, for gRPC, in a GunStream on top. Writes
 * become DATA frames when nghttp2 asks for body bytes during a flush; received frames pass from
 * the read loop through nghttp2's callbacks into a buffer that reads drain. The session must
 * belong to a shared_ptr before start, because the read loop and each socket write hold a
 * reference to it.
 */
#include "engine/transport/h2.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/transport/pending.h"
#include "engine/transport/tls.h"

namespace quillnet::engine::proxy {
namespace {

class H2ErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http2"; }
  std::string message(int code) const override {
    // The bases are tested from the highest down, because a code above a higher base is also above
    // the lower ones. A code of kReset + 8, for example, fails the first test, passes the second
    // and prints "code 8".
    if (code >= int(H2Error::kGrpcStatus)) {
      return fmt::format("grpc: the call ended with status {}", code - int(H2Error::kGrpcStatus));
    }
    if (code >= int(H2Error::kReset)) {
      return fmt::format("http2: the server reset the stream (code {})",
                         code - int(H2Error::kReset));
    }
    if (code >= int(H2Error::kStatus)) {
      return fmt::format("http2: the server answered status {}", code - int(H2Error::kStatus));
    }
    return "http2: protocol error";
  }
};

error_code h2Error(H2Error base, int value = 0) {
  return error_code(int(base) + value, h2Category());
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool unsafeValue(std::string_view text) {
  // The length is given explicitly because the set contains a NUL, at which a plain C string would
  // end. A CR, LF or NUL in a value could otherwise break the header apart.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Header names that HTTP/2 forbids or that the transport sets itself.
bool reservedHeader(std::string_view name) {
  // The comparison is exact and the list is lower case, so the caller has to lower the name first,
  // as readHeaders does.
  for (const char* reserved : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                               "upgrade", "te", "content-length", "content-type"}) {
    if (name == reserved) return true;
  }
  return false;
}

// Gives a path that starts with a slash: an empty one becomes "/", and "ws" becomes "/ws". Spaces,
// line breaks and NUL are reported as a configuration error on the "path" field.
std::string checkedPath(const FieldReader& transport, std::string path) {
  if (path.empty()) return "/";
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (path.find_first_of(std::string_view(" \r\n\0", 4)) != std::string::npos) {
    transport.fail("path", "invalid path");
  }
  return path;
}

// Percent-escapes what may not stand in one path segment as it is.
std::string escapeSegment(std::string_view text) {
  // A slash is escaped too, so a name cannot add path segments: "a/b c" becomes "a%2Fb%20c".
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The result only points into the two strings, so they must outlive the submit call; temporaries
// would leave dangling pointers. NGHTTP2_NV_FLAG_NONE makes nghttp2 copy them at submission, after
// which they may go. The casts are needed because nghttp2_nv has non-const pointers.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// One HTTP/2 client connection carrying one request. The request body is what the stream's
// writes hand over, the response body what its reads return. Everything runs on the inner
// stream's executor; a read loop runs for the life of the connection and holds it alive.
// Received bytes are acknowledged to the server (window updates) only once the reader took them,
// so a slow reader holds the server back instead of growing the buffer.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(StreamPtr inner, bool grpc) : inner_(std::move(inner)), grpc_(grpc) {}
  ~Session() {
    if (h2_) nghttp2_session_del(h2_);
  }

  // Queues the settings and the request, sends them and starts the read loop without waiting for
  // the server. A refusal by the server therefore appears later, as the error of a read or write,
  // and not in the returned status.
  Status start(const H2Options& options, const std::string& authority, bool tls) {
    nghttp2_session_callbacks* callbacks;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return Error("http2: out of memory");
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    nghttp2_option* option;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return Error("http2: out of memory");
    }
    // With automatic updates off, the windows reopen only through nghttp2_session_consume, which
    // deliver calls for bytes a reader has taken.
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_client_new2(&h2_, callbacks, this, option);
    // The session keeps its own copy of the options and callbacks, so both objects are freed here
    // whether or not the creation succeeded.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return errorf("http2: {}", nghttp2_strerror(rv));

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
    };
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream 0 stands for the whole connection. The initial window setting above applies to
    // streams only, so the connection's window has to be raised separately.
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

    const std::string method = options.grpc ? "POST" : options.method;
    const std::string scheme = tls ? "https" : "http";
    // These are named strings, not literals passed to header(), because the nv entries keep
    // pointers to them until the request is submitted.
    const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                      kPath = ":path", kContentType = "content-type", kGrpc = "application/grpc",
                      kTe = "te", kTrailers = "trailers";
    std::vector<nghttp2_nv> nv = {header(kMethod, method), header(kScheme, scheme),
                                  header(kAuthority, authority), header(kPath, options.path)};
    if (options.grpc) {
      nv.push_back(header(kContentType, kGrpc));
      nv.push_back(header(kTe, kTrailers));
    }
    for (const auto& [name, value] : options.headers) nv.push_back(header(name, value));
    // A body provider keeps the request open after its headers: nghttp2 calls readBody for data
    // until that sets the EOF flag.
    nghttp2_data_provider body;
    body.source.ptr = this;
    body.read_callback = readBody;
    id_ = nghttp2_submit_request(h2_, nullptr, nv.data(), nv.size(), &body, this);
    if (id_ < 0) return errorf("http2: {}", nghttp2_strerror(id_));
    flush();
    asio::co_spawn(inner_->get_executor(), readLoop(shared_from_this()), asio::detached);
    return Status();
  }

  asio::any_io_executor executor() { return inner_->get_executor(); }

  // An empty read or write completes at once, as on a socket (TLS over the stream relies on it).
  void read(asio::mutable_buffer buffer, IoHandler handler) {
    // The handler is registered before deliver runs, so bytes that are already buffered, or an end
    // already recorded, can complete this read without waiting for the network.
    read_.start(executor(), std::move(handler));
    readBuffer_ = buffer;
    if (buffer.size() == 0) return read_.complete(error_code(), 0);
    deliver();
  }

  // May complete with fewer bytes than offered. If flow control lets nghttp2 frame 65,535 of
  // 100,000 bytes, the write completes with 65,535 and the caller has to offer the rest. The
  // caller's memory must stay valid until then, since readBody copies from it later.
  void write(asio::const_buffer buffer, IoHandler handler) {
    write_.start(executor(), std::move(handler));
    if (writeError_) return write_.complete(writeError_, 0);
    if (buffer.size() == 0) return write_.complete(error_code(), 0);
    writeBuffer_ = buffer;
    taken_ = 0;
    // readBody defers the body when it has nothing to send, and nghttp2 does not ask again until
    // the data is resumed. Without this call the new bytes would stay unsent.
    nghttp2_session_resume_data(h2_, id_);
    flush();
  }

  void endWrites() {
    if (writeEnded_ || writeError_) return;
    // readBody looks at this flag only after the bytes of a pending write, so those still go out
    // before the end of the body.
    writeEnded_ = true;
    nghttp2_session_resume_data(h2_, id_);
    flush();
  }

  void close() {
    if (closed_) return;
    // Set before anything is closed or completed, so that the read loop and a socket write
    // finishing later see it and leave the session alone.
    closed_ = true;
    inner_->close();
    read_.complete(asio::error::operation_aborted, 0);
    write_.complete(asio::error::operation_aborted, 0);
    received_.end(asio::error::operation_aborted);
    writeError_ = asio::error::operation_aborted;
  }

 private:
  // Room the server may send into before the reader takes some: enough for full speed on a
  // fast line, bounded so that an idle reader holds little.
  static constexpr uint32_t kStreamWindow = 4 << 20, kConnectionWindow = 8 << 20;
  // Announced to the server as the largest frame it may send, and also the base for the read
  // buffer's size.
  static constexpr uint32_t kMaxFrame = 64 * 1024;
  // Tested before each piece is added, so a batch can exceed this by the last piece.
  static constexpr std::size_t kWriteBatch = 256 * 1024;

  static Session& of(void* user) { return *static_cast<Session*>(user); }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLen, const uint8_t* value, size_t valueLen, uint8_t, void* user) {
    Session& s = of(user);
    if (frame->hd.stream_id != s.id_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    // Parses a decimal number from at most six characters, which keeps it far from overflowing an
    // int: "404" goes 4, 40, 404. A character that is no digit gives -1, and an empty value gives
    // 0.
    auto number = [&] {
      int out = 0;
      for (char c : v.substr(0, 6)) {
        if (c < '0' || c > '9') return -1;
        out = out * 10 + (c - '0');
      }
      return out;
    };
    if (n == ":status") {
      s.status_ = number();
    } else if (n == "grpc-status") {
      // The status may come in the trailers, which are a HEADERS frame as well, so the value is
      // kept until the frame that ends the stream is handled in onFrame.
      s.grpcStatus_ = number() < 0 ? 2 : number();  // unreadable: UNKNOWN
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = of(user);
    if (frame->hd.stream_id != s.id_) return 0;
    // Runs once the frame's header fields have gone through onHeader. An interim 1xx status passes
    // here and is overwritten by the final one. A 404 ends the response with kStatus + 404 and
    // then cancels the stream; the close that follows cannot replace that error, because the first
    // end counts.
    if (frame->hd.type == NGHTTP2_HEADERS && s.status_ > 200) {
      // An error page is no part of the stream.
      s.endStream(h2Error(H2Error::kStatus, s.status_ % 1000));
      nghttp2_submit_rst_stream(s.h2_, NGHTTP2_FLAG_NONE, s.id_, NGHTTP2_CANCEL);
      return 0;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // A gRPC call can fail under HTTP status 200, so its own status decides: 14 gives
      // kGrpcStatus + 14, while 0 or no status gives a normal end of file. Only reads end here;
      // the request body may go on until the stream closes.
      s.endStream(s.grpc_ && s.grpcStatus_ > 0 ? h2Error(H2Error::kGrpcStatus, s.grpcStatus_ % 1000)
                                               : error_code(asio::error::eof));
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    Session& s = of(user);
    // Only buffers the bytes. The read loop hands them to a waiting read after
    // nghttp2_session_mem_recv has returned, because delivering also flushes, and nghttp2 must not
    // be asked to send from inside a callback.
    if (id == s.id_) s.received_.append(data, len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    Session& s = of(user);
    if (id != s.id_) return 0;
    s.endStream(code == NGHTTP2_NO_ERROR ? error_code(asio::error::eof)
                                         : h2Error(H2Error::kReset, int(code % 1000)));
    // Writes fail with the reason the response ended, except that a normal end becomes
    // broken_pipe, since end of file is an outcome for reads. An error recorded earlier is kept.
    if (!s.writeError_)
      s.writeError_ = s.received_.how() == asio::error::eof ? error_code(asio::error::broken_pipe)
                                                            : s.received_.how();
    s.write_.complete(s.writeError_, 0);
    return 0;
  }

  // Called by nghttp2 while flush collects frames. It copies the next part of the pending write,
  // up to the length nghttp2 allows, and advances taken_. With nothing pending it either ends the
  // body or defers it until write or endWrites resumes the data.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    Session& s = of(user);
    if (s.write_.waiting() && s.taken_ < s.writeBuffer_.size()) {
      std::size_t n = std::min(length, s.writeBuffer_.size() - s.taken_);
      std::memcpy(buf, static_cast<const uint8_t*>(s.writeBuffer_.data()) + s.taken_, n);
      s.taken_ += n;
      return static_cast<ssize_t>(n);
    }
    if (s.writeEnded_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  // The response ends with `how` once its buffered bytes are read; the first end counts.
  void endStream(error_code how) { received_.end(how); }

  // Fails everything still open on the connection.
  void fail(error_code ec) {
    // The end is recorded before deliver runs, so a waiting read gets the bytes still buffered, or
    // the error if there are none.
    endStream(ec);
    if (!writeError_) writeError_ = ec;
    write_.complete(writeError_, 0);
    deliver();
    inner_->close();
  }

  void deliver() {
    if (std::size_t n = received_.deliver(read_, readBuffer_); n > 0 && !closed_) {
      // Returns the bytes to both the stream's and the connection's window. The flush then sends
      // any window update this has queued, without which a server that had filled the window would
      // stay blocked.
      nghttp2_session_consume(h2_, id_, n);
      flush();
    }
  }

  // Sends what nghttp2 has queued, one write at a time. A write of the stream completes once the
  // frames that carry its bytes went out.
  void flush() {
    // out_ is the memory of the running socket write and must not change before it ends. Frames
    // queued meanwhile are not lost, because the completion handler calls flush again.
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) return fail(h2Error(H2Error::kProtocol));
      if (n == 0) break;
      // Copied because nghttp2's pointer is valid only until the next nghttp2_session_mem_send
      // call.
      out_.insert(out_.end(), data, data + n);
    }
    if (out_.empty()) return;
    writing_ = true;
    asio::async_write(*inner_, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) return self->fail(ec);
                        // taken_ is still 0 when the write was started while an earlier batch was
                        // going out. That batch carried none of its bytes, so the write stays
                        // pending and the flush below frames it.
                        if (self->write_.waiting() && self->taken_ > 0) {
                          std::size_t n = std::exchange(self->taken_, 0);
                          self->writeBuffer_ = {};
                          self->write_.complete(error_code(), n);
                        }
                        self->flush();
                      });
  }

  static awaitable<void> readLoop(std::shared_ptr<Session> self) {
    Bytes buffer(kMaxFrame + 1024);
    for (;;) {
      auto [ec, n] = co_await self->inner_->async_read_some(asio::buffer(buffer), kUseAwaitable);
      if (self->closed_) co_return;
      // Bytes that arrive together with an error are processed first, so the last frames before
      // the connection ends are not dropped.
      if (n > 0) {
        ssize_t rv = nghttp2_session_mem_recv(self->h2_, buffer.data(), n);
        if (rv < 0) {
          self->fail(h2Error(H2Error::kProtocol));
          co_return;
        }
        // The callbacks have only filled the buffer, so the read is completed here. The flush that
        // follows sends what nghttp2 queued in reply, such as settings and ping acknowledgements
        // or a stream cancellation, even if no read was waiting.
        self->deliver();
        self->flush();
      }
      if (ec) {
        // A connection that ends after the response did is no failure of the stream.
        self->fail(self->received_.ended() ? self->received_.how() : ec);
        co_return;
      }
      // A read that fills the buffer suggests more is waiting, so the buffer grows once, from
      // 66,560 to 262,144 bytes. Slow connections keep the small one.
      if (n == buffer.size() && buffer.size() < 4 * kMaxFrame) buffer.resize(4 * kMaxFrame);
    }
  }

  StreamPtr inner_;
  bool grpc_;
  nghttp2_session* h2_ = nullptr;
  // Stays -1 until the request is submitted; the callbacks compare against it and ignore frames of
  // other streams.
  int32_t id_ = -1;
  int status_ = 0, grpcStatus_ = 0;
  bool closed_ = false, writing_ = false, writeEnded_ = false;
  // Once set, each later write completes with it at once and endWrites does nothing.
  error_code writeError_;
  PendingIo read_, write_;
  ReceivedBytes received_;
  // This buffer and writeBuffer_ refer to memory of the caller, which is valid only while the
  // matching operation is pending.
  asio::mutable_buffer readBuffer_;
  asio::const_buffer writeBuffer_;
  std::size_t taken_ = 0;  // bytes of the pending write that nghttp2 has framed
  Bytes out_;
};

// Owns the session on behalf of the user of the stream. The read loop holds a reference too, so
// dropping the pointer would not end the connection; the destructor therefore closes the session
// explicitly.
class H2Stream final : public Stream {
 public:
  explicit H2Stream(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~H2Stream() override { session_->close(); }
  executor_type get_executor() override { return session_->executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    session_->read(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    session_->write(buffer, std::move(handler));
  }
  void close() override { session_->close(); }
  // Ends the request body; the response goes on.
  void shutdownWrite() override { session_->endWrites(); }

 private:
  std::shared_ptr<Session> session_;
};

// The gun service's stream: each write is one gRPC message (no compression) holding a Hunk,
// whose field 1 carries the bytes; other fields of a message are skipped.
class GunStream final : public CoStream {
 public:
  explicit GunStream(StreamPtr inner) : CoStream(std::move(inner)) {}

 protected:
  awaitable<IoResult> doRead(asio::mutable_buffer buffer) override {
    // nextField may return without any data, after a message head, a skipped field or an empty
    // data field, so it is called until data_ is above zero. A read then stays within that one
    // field, even if the buffer has room for more.
    while (data_ == 0) {
      if (auto ec = co_await nextField(); ec) co_return IoResult{ec, 0};
    }
    std::size_t want = std::min(buffer.size(), data_);
    auto [ec, n] = co_await readThrough(asio::mutable_buffer(buffer.data(), want));
    data_ -= n;
    message_ -= n;
    co_return IoResult{ec, n};
  }

  // Puts three heads before the bytes: gRPC's flag and four-byte length, the tag 0x0a (field 1,
  // length-delimited) and the length as a varint. For 300 bytes the varint is AC 02, the message
  // is 1 + 2 + 300 = 303 bytes, and the heads are 00 00 00 01 2F 0A AC 02.
  awaitable<IoResult> doWrite(asio::const_buffer buffer) override {
    std::size_t size = std::min<std::size_t>(buffer.size(), kMaxHunk);
    // A 64-bit value needs at most ten groups of seven bits.
    uint8_t varint[10];
    std::size_t varintLen = 0;
    for (uint64_t v = size;; v >>= 7) {
      varint[varintLen++] = static_cast<uint8_t>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
      if (v < 0x80) break;
    }
    std::size_t message = 1 + varintLen + size;
    out_.assign({0, uint8_t(message >> 24), uint8_t(message >> 16), uint8_t(message >> 8),
                 uint8_t(message), 0x0a});
    out_.insert(out_.end(), varint, varint + varintLen);
    auto* p = static_cast<const uint8_t*>(buffer.data());
    out_.insert(out_.end(), p, p + size);
    auto ec = co_await writeAll(asio::buffer(out_));
    // Counts only the caller's bytes, not the heads. A buffer larger than kMaxHunk is accepted in
    // part, and the caller offers the rest in another write.
    co_return IoResult{ec, ec ? 0 : size};
  }

 private:
  // The bytes of one message that one write sends; well under gRPC's usual 4 MiB limit.
  static constexpr std::size_t kMaxHunk = 128 * 1024;
  static constexpr std::size_t kMaxMessage = 16 << 20;

  // Reads a varint of the message from the buffer; 0 when it is malformed.
  std::size_t varint(uint64_t& out) {
    out = 0;
    // Bounded by the message as well as by the buffer, so a varint cannot run on into the next
    // message's head. The bytes AC 02 give 44 + (2 << 7) = 300 and a return value of 2; the caller
    // consumes them.
    std::size_t limit = std::min({buffered(), message_, std::size_t(10)});
    for (std::size_t i = 0; i < limit; ++i) {
      out |= uint64_t(peek()[i] & 0x7f) << (7 * i);
      if (!(peek()[i] & 0x80)) return i + 1;
    }
    return 0;
  }

  // Moves to the next bytes of a Hunk's data: reads message heads and field heads, skipping
  // fields that carry no data.
  awaitable<error_code> nextField() {
    if (message_ == 0) {
      if (auto ec = co_await need(5); ec) co_return ec;
      const uint8_t* h = peek();
      if (h[0] != 0) co_return h2Error(H2Error::kProtocol);  // compressed: we offered none
      // The length is big-endian. An empty message leaves message_ at 0, so the next call simply
      // reads another head.
      message_ = std::size_t(h[1]) << 24 | std::size_t(h[2]) << 16 | std::size_t(h[3]) << 8 | h[4];
      if (message_ > kMaxMessage) co_return h2Error(H2Error::kProtocol);
      consume(5);
      co_return error_code();
    }
    // Twenty bytes hold the two longest varints, a tag and a length of ten bytes each, so a varint
    // that does not end in the buffer is malformed and not merely incomplete. Near the end of a
    // message only its remaining bytes are awaited, since no more may follow.
    if (auto ec = co_await need(std::min<std::size_t>(message_, 20)); ec) co_return ec;
    uint64_t tag, length = 0;
    std::size_t used = varint(tag);
    if (used == 0) co_return h2Error(H2Error::kProtocol);
    consume(used);
    message_ -= used;
    // The low three bits are the wire type. used becomes the size of the value itself for varint
    // and fixed-size fields, but only of the length prefix for type 2. length stays 0 for the
    // others, so the skip loop below has nothing to do for them.
    switch (tag & 7) {
      case 0: {
        uint64_t ignored;
        used = varint(ignored);
        break;
      }
      case 1:
        used = 8;
        break;
      case 5:
        used = 4;
        break;
      case 2:
        used = varint(length);
        break;
      default:
        co_return h2Error(H2Error::kProtocol);
    }
    // used is compared with message_ first, so the subtraction cannot wrap below zero. A field
    // that claims more bytes than its message has left is a protocol error.
    if (used == 0 || used > message_ || length > message_ - used)
      co_return h2Error(H2Error::kProtocol);
    if (auto ec = co_await need(used); ec) co_return ec;
    consume(used);
    message_ -= used;
    if (tag == ((1 << 3) | 2)) {
      // message_ still includes these bytes; doRead lowers both counters as it hands them out.
      data_ = length;
      co_return error_code();
    }
    // Another field's bytes: skipped as they arrive.
    while (length > 0) {
      if (auto ec = co_await need(1); ec) co_return ec;
      std::size_t n = std::min<std::size_t>(buffered(), length);
      consume(n);
      length -= n;
      message_ -= n;
    }
    co_return error_code();
  }

  std::size_t message_ = 0;  // bytes of the current message not yet read
  std::size_t data_ = 0;     // bytes of the current data field not yet read
  Bytes out_;
};

std::vector<std::pair<std::string, std::string>> readHeaders(const FieldReader& transport) {
  std::vector<std::pair<std::string, std::string>> out;
  FieldReader headers = transport.object("headers");
  if (!headers.present()) return out;
  for (const auto& [name, value] : headers.value()->items()) {
    // HTTP/2 requires lower-case field names, and the check against the reserved names relies on
    // it as well. The original spelling is still needed to look up the values and to report
    // errors.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!isToken(lower) || reservedHeader(lower)) headers.fail(name, "invalid header name");
    // A name with several values yields one entry for each, in their order, and so one header line
    // for each in the request.
    for (const auto& v : headers.strList(name)) {
      if (unsafeValue(v)) headers.fail(name, "invalid header value");
      out.emplace_back(lower, v);
    }
  }
  return out;
}

}  // namespace

const boost::system::error_category& h2Category() {
  // Error codes compare their categories by address, so there has to be a single instance for the
  // whole process.
  static const H2ErrorCategory category;
  return category;
}

H2Options readHttpOptions(const FieldReader& transport) {
  H2Options options;
  for (auto& host : transport.strList("host")) {
    // A host becomes the :authority value, where a space or a slash has no place.
    if (host.empty() || unsafeValue(host) || host.find_first_of(" /") != std::string::npos) {
      transport.fail("host", "invalid host");
    }
    options.hosts.push_back(host);
  }
  options.path = checkedPath(transport, transport.str("path"));
  // An empty method leaves the default of H2Options in force.
  if (std::string method = transport.str("method"); !method.empty()) {
    if (!isToken(method)) transport.fail("method", "invalid method");
    options.method = method;
  }
  for (auto& [name, value] : readHeaders(transport)) {
    // A "host" header names the authority, as HTTP/1.1 documents write it.
    if (name == "host") {
      options.hosts.push_back(value);
    } else {
      options.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return options;
}

H2Options readGrpcOptions(const FieldReader& transport) {
  H2Options options;
  options.grpc = true;
  options.method = "POST";
  // The service name is escaped as one segment, so "my/svc" gives "/my%2Fsvc/Tun".
  options.path = "/" + escapeSegment(transport.str("service_name")) + "/Tun";
  return options;
}

awaitable<Result<StreamPtr>> h2Open(StreamPtr inner, const H2Options& options,
                                    const std::string& host, bool tls) {
  // Refers to memory of the TLS stream, so it is used before inner is moved into the session. It
  // stays empty for a stream of another type or when the server selected no protocol, and both
  // cases are accepted.
  std::string_view chosen;
  if (auto* secure = dynamic_cast<TlsStream*>(inner.get())) {
    const unsigned char* alpn = nullptr;
    unsigned alpnLen = 0;
    SSL_get0_alpn_selected(secure->ssl().native_handle(), &alpn, &alpnLen);
    chosen = std::string_view(reinterpret_cast<const char*>(alpn), alpnLen);
  } else if (auto* browser = dynamic_cast<BrowserTlsStream*>(inner.get())) {
    chosen = browser->alpn();
  }
  if (!chosen.empty() && chosen != "h2") {
    co_return errorf("http2: the server chose {} over tls", chosen);
  }
  std::string authority = host;
  if (!options.hosts.empty()) {
    uint32_t pick;
    randomBytes(reinterpret_cast<uint8_t*>(&pick), sizeof(pick));
    // Each connection draws its own host: with three hosts, a draw of 10 gives 10 % 3 = 1, the
    // second one. The host argument serves only when no hosts are configured.
    authority = options.hosts[pick % options.hosts.size()];
  }
  auto session = std::make_shared<Session>(std::move(inner), options.grpc);
  if (auto status = session->start(options, authority, tls); !status.ok()) {
    session->close();
    co_return status.error();
  }
  StreamPtr stream = std::make_unique<H2Stream>(std::move(session));
  if (options.grpc) stream = std::make_unique<GunStream>(std::move(stream));
  co_return stream;
}

}  // namespace quillnet::engine::proxy
