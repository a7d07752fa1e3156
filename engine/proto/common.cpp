/*
 * Holds what the stream-based proxy protocols share. CoStream adapts coroutine reads and writes to
 * the handler-based Stream interface and buffers input; ChunkStream builds on it to open and seal
 * a sequence of chunks, leaving the format to parseChunk(), openChunk() and sealChunk().
 * readTransport() turns the configuration into TransportOptions, from which ProxyOutbound stacks
 * the layers of a connection before the protocol's own connect step runs, all under one deadline.
 * StreamPacketConn carries datagrams for one destination over such a stream.
 */
#include "engine/proto/common.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstring>

#include "engine/options.h"
#include "engine/transport/h2.h"
#include "engine/transport/quic.h"
#include "engine/transport/tls.h"
#include "engine/transport/ws.h"

namespace quillnet::engine::proxy {

using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

// ---- streams ----

namespace {

void launch(Stream& stream, awaitable<IoResult> op, IoHandler handler) {
  // The caller's cancellation (a time-out, a closing connection) reaches the coroutine and, from
  // there, whatever inner operation it waits on.
  auto slot = asio::get_associated_cancellation_slot(handler);
  // The slot was read before the handler moved into the lambda, and it is bound explicitly because
  // a plain lambda has no cancellation slot of its own. Reading it after the move could find it
  // gone.
  asio::co_spawn(stream.get_executor(), std::move(op),
                 asio::bind_cancellation_slot(
                     slot, [h = std::move(handler)](std::exception_ptr e, IoResult r) mutable {
                       // An exception from the coroutine reaches the handler as an error code, so
                       // callers have one failure path and the handler still runs.
                       if (e) {
                         std::move(h)(asio::error::make_error_code(asio::error::fault), 0);
                         return;
                       }
                       std::move(h)(std::get<0>(r), std::get<1>(r));
                     }));
}

// An empty read or write completes at once with nothing transferred, as on a socket. Asio's
// composed operations (TLS among them) issue such reads only to complete without running the
// handler inline; waiting there for the next frame of the protocol would stall them until the
// peer sends again, which a server that has sent its whole reply never does.
void completeEmpty(Stream& stream, IoHandler handler) {
  asio::post(stream.get_executor(),
             [h = std::move(handler)]() mutable { std::move(h)(error_code(), 0); });
}

}  // namespace

void CoStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (buffer.size() == 0) return completeEmpty(*this, std::move(handler));
  launch(*this, doRead(buffer), std::move(handler));
}

void CoStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  if (buffer.size() == 0) return completeEmpty(*this, std::move(handler));
  launch(*this, doWrite(buffer), std::move(handler));
}

// Makes at least n contiguous bytes available at peek(). It may move or reallocate the buffer, so
// pointers taken from peek() earlier do not survive the call.
awaitable<error_code> CoStream::need(std::size_t n) {
  if (buffered() >= n) co_return error_code();
  // Moving the unread bytes to the front makes inEnd_ equal to buffered(), which is what lets the
  // loop below compare it with n. With inPos_ 10, inEnd_ 14 and n 8, four bytes move down and
  // reading goes on from offset 4.
  if (inPos_ > 0) {
    std::memmove(in_.data(), peek(), buffered());
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  // The buffer only grows: its spare room is not cleared again before every read.
  if (std::size_t want = std::max(n, inEnd_ + readAhead_); in_.size() < want) in_.resize(want);
  while (inEnd_ < n) {
    // The read may take all the spare room and not just the missing bytes; the surplus stays
    // buffered for the next call. The room is never zero, since in_ holds at least n bytes and
    // inEnd_ is below n.
    std::size_t room = in_.size() - inEnd_;
    auto [ec, got] =
        co_await inner_->async_read_some(asio::buffer(in_.data() + inEnd_, room), kUseAwaitable);
    // Counted before the error is looked at, so bytes that arrived with an error stay buffered and
    // a retry carries on from them.
    inEnd_ += got;
    if (ec) co_return ec;
    // A read that fills all its room suggests that more is waiting. The larger read-ahead takes
    // effect at the next call, since the buffer is sized before this loop.
    if (got == room && readAhead_ < kBulkReadAhead) readAhead_ = kBulkReadAhead;
  }
  co_return error_code();
}

awaitable<IoResult> CoStream::readThrough(asio::mutable_buffer buffer) {
  // need() may have read past what it was asked for. Those bytes have to go out first, or the data
  // would be lost or reordered.
  if (buffered() > 0) {
    std::size_t n = std::min(buffer.size(), buffered());
    std::memcpy(buffer.data(), peek(), n);
    consume(n);
    co_return IoResult{error_code(), n};
  }
  co_return co_await inner_->async_read_some(buffer, kUseAwaitable);
}

awaitable<error_code> CoStream::writeAll(asio::const_buffer data) {
  auto [ec, n] = co_await asio::async_write(*inner_, data, kUseAwaitable);
  co_return ec;
}

// Reads until a whole chunk is buffered and returns its payload size; the chunk itself is still
// sealed, and opening it is left to doRead().
awaitable<IoResult> ChunkStream::nextChunk() {
  for (;;) {
    ChunkHead head = parseChunk();
    if (head.ec) {
      // Kept in end_, so later reads report the same error without parsing a stream whose position
      // can no longer be relied on.
      end_ = head.ec;
      co_return IoResult{head.ec, 0};
    }
    if (head.need == 0) co_return IoResult{error_code(), head.payload};
    // Of the inner stream's errors only its end is kept (a finished socket may not answer
    // another read); a cancelled read may be tried again.
    if (auto ec = co_await need(head.need); ec) {
      if (ec == asio::error::eof) end_ = ec;
      co_return IoResult{ec, 0};
    }
  }
}

// Delivers leftover plaintext first, then opens as many buffered chunks as fit, waiting for input
// only while it has nothing to return. With boundaries not kept, a 1000-byte buffer and three
// buffered chunks of 400 give 800 bytes, and the third chunk stays sealed. A chunk left this way
// is parsed again on the next read, so parseChunk() has to give the same answer until openChunk()
// has run.
awaitable<IoResult> ChunkStream::doRead(asio::mutable_buffer buffer) {
  auto* out = static_cast<uint8_t*>(buffer.data());
  std::size_t filled = 0;
  if (plainPos_ < plain_.size()) {
    filled = takePlain(out, buffer.size());
    // When boundaries are kept, the rest of one chunk is not joined with the next, so a read never
    // mixes two of them.
    if (filled == buffer.size() || keepBoundaries_) co_return IoResult{error_code(), filled};
  }
  for (;;) {
    // Bytes already opened are delivered before the error or end of stream; the next read reports
    // that from end_.
    if (end_) co_return filled > 0 ? IoResult{error_code(), filled} : IoResult{end_, 0};
    std::size_t payload = 0;
    if (filled == 0) {
      auto [ec, size] = co_await nextChunk();
      if (ec) co_return IoResult{ec, 0};
      payload = size;
    } else {
      // Behind bytes already opened only what is buffered: the reader gets those at once.
      ChunkHead head = parseChunk();
      if (head.ec) {
        end_ = head.ec;
        continue;
      }
      // More input would mean waiting on the peer, while the bytes already opened can be handed
      // over now.
      if (head.need > 0) co_return IoResult{error_code(), filled};
      payload = head.payload;
    }
    std::size_t room = buffer.size() - filled;
    // A chunk that does not fit behind opened bytes stays sealed for the next read.
    if (payload > room && filled > 0) co_return IoResult{error_code(), filled};
    // A chunk that fits is opened straight into the caller's buffer, saving a copy. Otherwise it
    // goes through plain_: a 400-byte chunk read into 300 bytes leaves 100 for the next call.
    bool direct = payload <= room;
    uint8_t* target = out + filled;
    if (!direct) {
      plain_.resize(payload);
      plainPos_ = 0;
      target = plain_.data();
    }
    // On failure filled is not advanced and plain_ is emptied, so neither this read nor the next
    // one returns bytes that did not open correctly.
    if (!openChunk(target, payload)) {
      if (!direct) plain_.clear();
      end_ = asio::error::access_denied;
      continue;
    }
    // An empty chunk is the peer's end-of-stream mark.
    if (payload == 0) {
      end_ = asio::error::eof;
      continue;
    }
    filled += direct ? payload : takePlain(out + filled, room);
    if (filled == buffer.size() || keepBoundaries_) co_return IoResult{error_code(), filled};
  }
}

// Seals one batch into out_ and returns how many plaintext bytes it covers, which may be fewer
// than were offered; the caller then sees a short write. If maxPayload_ is 1000 and the batch
// limit is no smaller than 2500, 2500 bytes become chunks of 1000, 1000 and 500.
std::size_t ChunkStream::sealBatch(asio::const_buffer buffer) {
  std::size_t size = std::min(buffer.size(), std::max(kWriteBatch, maxPayload_));
  out_.clear();
  auto* p = static_cast<const uint8_t*>(buffer.data());
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(maxPayload_, size - done);
    sealChunk(out_, p + done, n);
    done += n;
  }
  return size;
}

awaitable<IoResult> ChunkStream::doWrite(asio::const_buffer buffer) {
  std::size_t size = sealBatch(buffer);
  auto ec = co_await writeAll(asio::buffer(out_));
  // Reports plaintext bytes, not sealed ones. After an error it reports none, because a part of
  // the sealed batch does not map to a usable count of the caller's bytes.
  co_return IoResult{ec, ec ? 0 : size};
}

// Does the work of doWrite() without starting a coroutine. The write uses out_ until its handler
// runs, so the next write must not start before then, as sealBatch() clears that buffer.
void ChunkStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  if (buffer.size() == 0) return CoStream::writeSome(buffer, std::move(handler));
  std::size_t size = sealBatch(buffer);
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::async_write(*inner_, asio::buffer(out_),
                    asio::bind_cancellation_slot(
                        slot, [h = std::move(handler), size](error_code ec, std::size_t) mutable {
                          std::move(h)(ec, ec ? 0 : size);
                        }));
}

// Only moves the position; plain_ keeps its size, and doRead() sees that nothing is left when
// plainPos_ reaches it.
std::size_t ChunkStream::takePlain(uint8_t* target, std::size_t room) {
  std::size_t n = std::min(room, plain_.size() - plainPos_);
  std::memcpy(target, plain_.data() + plainPos_, n);
  plainPos_ += n;
  return n;
}

awaitable<IoResult> PrefixedStream::doRead(asio::mutable_buffer buffer) {
  // A read that reaches the end of the prefix returns short instead of waiting on the inner stream
  // for the rest, which may depend on the caller acting on these bytes first.
  if (pos_ < prefix_.size()) {
    std::size_t n = std::min(buffer.size(), prefix_.size() - pos_);
    std::memcpy(buffer.data(), prefix_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{error_code(), n};
  }
  co_return co_await inner_->async_read_some(buffer, kUseAwaitable);
}

void PrefixedStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  // Once the prefix is used up, reads go straight to the inner stream without a coroutine for
  // each. Empty reads still take the base path, which completes them at once.
  if (pos_ >= prefix_.size() && buffer.size() > 0) {
    return inner_->readSome(buffer, std::move(handler));
  }
  CoStream::readSome(buffer, std::move(handler));
}

void PrefixedStream::writeSome(asio::const_buffer buffer, IoHandler handler) {
  if (buffer.size() > 0) return inner_->writeSome(buffer, std::move(handler));
  CoStream::writeSome(buffer, std::move(handler));
}

awaitable<IoResult> PrefixedStream::doWrite(asio::const_buffer buffer) {
  co_return co_await inner_->async_write_some(buffer, kUseAwaitable);
}

// ---- addresses ----

namespace {

// Writes a type byte and then the address, with the type values supplied by the caller because the
// two formats number them differently. Literal addresses go out in binary and anything else as a
// name with a length byte. Nothing is appended when it fails.
Status appendAddress(Bytes& out, const Destination& to, uint8_t v4, uint8_t name, uint8_t v6) {
  error_code ec;
  auto address = asio::ip::make_address(to.host, ec);
  if (!ec && address.is_v4()) {
    out.push_back(v4);
    auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (!ec && address.is_v6()) {
    out.push_back(v6);
    auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    // The length has to fit in one byte, and an empty name would leave the peer nothing to connect
    // to.
    if (to.host.empty() || to.host.size() > 255) return errorf("invalid host name: {}", to.host);
    out.push_back(name);
    out.push_back(static_cast<uint8_t>(to.host.size()));
    out.insert(out.end(), to.host.begin(), to.host.end());
  }
  return Status();
}

// Network byte order: 443 is written as 0x01 0xbb.
void appendPort(Bytes& out, uint16_t port) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

}  // namespace

Status appendSocksAddress(Bytes& out, const Destination& to) {
  if (auto status = appendAddress(out, to, 1, 3, 4); !status.ok()) return status;
  appendPort(out, to.port);
  return Status();
}

Status appendV2rayAddress(Bytes& out, const Destination& to) {
  // The port comes before the address here, the reverse of the SOCKS form. When the address is
  // refused, out already holds the two port bytes, so a caller must not send it after an error.
  appendPort(out, to.port);
  return appendAddress(out, to, 1, 2, 3);
}

// Returns the number of bytes used, 0 when more input is needed, or an error for an unknown type.
// A caller can therefore retry with a longer buffer, and out is not touched until the address is
// complete.
Result<std::size_t> parseSocksAddress(const uint8_t* data, std::size_t size, Destination& out) {
  if (size < 1) return std::size_t{0};
  std::size_t len = 0;
  switch (data[0]) {
    case 1:
      len = 1 + 4 + 2;
      if (size < len) return std::size_t{0};
      out.host = asio::ip::address_v4({data[1], data[2], data[3], data[4]}).to_string();
      break;
    case 4: {
      len = 1 + 16 + 2;
      if (size < len) return std::size_t{0};
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), data + 1, 16);
      out.host = asio::ip::address_v6(bytes).to_string();
      break;
    }
    case 3:
      if (size < 2) return std::size_t{0};
      // Type byte, length byte, name and port: "example.com" has 11 characters, so the whole takes
      // 15 bytes.
      len = 2 + std::size_t{data[1]} + 2;
      if (size < len) return std::size_t{0};
      out.host.assign(reinterpret_cast<const char*>(data + 2), data[1]);
      break;
    default:
      return errorf("unknown address type {}", data[0]);
  }
  // In each form the port is the last two bytes, so len locates it whatever the type.
  out.port = static_cast<uint16_t>(data[len - 2] << 8 | data[len - 1]);
  return len;
}

void randomBytes(uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // The system's secure source failing leaves nothing safe to send.
    std::abort();
  }
}

// ---- transport and dialing ----

TransportOptions readTransport(const FieldReader& f, std::string& unsupported,
                               bool allowTransport) {
  // Two kinds of problem are kept apart: a faulty field goes to fail(), while a valid but
  // unsupported feature only leaves its reason in unsupported. The checks here do not overwrite a
  // reason already present, so the first one stands.
  TransportOptions t;
  t.server.host = f.str("server");
  if (t.server.host.empty()) f.fail("server", "missing server address");
  // The default of 0 lies outside the accepted range, so the next check can take it to mean that
  // the field is absent.
  t.server.port = static_cast<uint16_t>(f.integer("server_port", 1, 65535, 0));
  if (t.server.port == 0) f.fail("server_port", "missing server port");
  // Naming one network switches the other off; leaving the field out keeps the defaults of
  // TransportOptions.
  if (std::string network = f.str("network"); network == "tcp") {
    t.udp = false;
  } else if (network == "udp") {
    t.tcp = false;
  } else if (!network.empty()) {
    f.fail("network", fmt::format("unknown network: {}", network));
  }
  if (f.has("connect_timeout")) {
    auto timeout = f.duration("connect_timeout");
    if (timeout.count() > 0) t.connectTimeout = timeout;
  }
  FieldReader transport = f.object("transport");
  std::string type = transport.str("type");
  if (FieldReader tls = f.object("tls"); tls.enabled()) {
    // An explicit "alpn" is left as configured; only its absence adds the value.
    if ((type == "http" || type == "grpc") && !tls.has("alpn")) {
      // HTTP/2 over TLS needs the server to agree to "h2" in the handshake.
      json withAlpn = *tls.value();
      withAlpn["alpn"] = {"h2"};
      // The reader points into withAlpn, a local copy that keeps the configuration itself
      // unchanged. The copy ends with this block, so the TLS client must not hold on to the
      // reader.
      t.tls = TlsClient::create(FieldReader(&withAlpn, tls.path()), t.server.host, unsupported);
    } else {
      t.tls = TlsClient::create(tls, t.server.host, unsupported);
    }
    t.tls->readFragment(f.object("tls_fragment"));
  }
  if (transport.present()) {
    if (type.empty()) {
      // An empty transport object is "off".
    } else if (!allowTransport) {
      f.fail("transport", "this protocol takes no transport");
    } else if (type == "ws") {
      t.ws = std::make_shared<WsOptions>(readWsOptions(transport, unsupported));
    } else if (type == "http") {
      t.h2 = std::make_shared<H2Options>(readHttpOptions(transport));
    } else if (type == "grpc") {
      t.h2 = std::make_shared<H2Options>(readGrpcOptions(transport));
#ifdef QN_QUIC
    } else if (type == "quic") {
      // The TLS runs inside QUIC, so the document must have it.
      if (!t.tls) f.fail("tls", "the quic transport needs tls");
      // The check that follows uses t.tls without testing it, so this code depends on fail() not
      // returning when TLS is absent.
      t.quic = true;
      // QUIC's TLS is its own, with no browser's hello to give.
      if (t.tls->browserHello() && unsupported.empty()) {
        unsupported = "unsupported tls feature: utls over the quic transport";
      }
#endif
    } else if (type == "quic" || type == "httpupgrade") {
      if (unsupported.empty()) unsupported = fmt::format("unsupported transport: {}", type);
    } else {
      transport.fail("type", fmt::format("unknown transport type: {}", type));
    }
  }
  if (f.object("multiplex").enabled() && unsupported.empty()) {
    unsupported = "unsupported feature: multiplex";
  }
  return t;
}

// Builds the connection from the inside out: TCP, then TLS, then WebSocket or HTTP/2, each layer
// taking ownership of the one below. An error at one step returns at once, and the layers built so
// far go with the local that owns them. QUIC returns early because it brings its own encryption
// and streams.
awaitable<Result<StreamPtr>> ProxyOutbound::openTransport() {
#ifdef QN_QUIC
  if (transport_.quic) co_return co_await quicOpen(dialer_, transport_.server, transport_.tls);
#endif
  auto stream = co_await dialer_.dialTcp(transport_.server);
  if (!stream.ok()) co_return stream.error();
  StreamPtr s = std::move(*stream);
  if (transport_.tls) {
    auto secure = co_await transport_.tls->handshake(std::move(s));
    if (!secure.ok()) co_return secure.error();
    s = std::move(*secure);
  }
  if (transport_.ws) {
    auto ws = co_await wsHandshake(std::move(s), *transport_.ws, transport_.server.host);
    if (!ws.ok()) co_return ws.error();
    s = std::move(*ws);
  }
  if (transport_.h2) {
    auto h2 = co_await h2Open(std::move(s), *transport_.h2, transport_.server.host,
                              transport_.tls != nullptr);
    if (!h2.ok()) co_return h2.error();
    s = std::move(*h2);
  }
  co_return s;
}

awaitable<Result<StreamPtr>> ProxyOutbound::dialTcpBody(const Destination& to) {
  auto transport = co_await openTransport();
  if (!transport.ok()) co_return transport.error();
  // The transport is ready at this point; connect() adds the protocol's own handshake, which names
  // the final destination.
  co_return co_await connect(std::move(*transport), to);
}

awaitable<Result<StreamPtr>> ProxyOutbound::dialTcp(const Destination& to) {
  if (!transport_.tcp) co_return Error("tcp is not enabled on this outbound");
  // One deadline covers the transport layers and the protocol handshake together, so a server that
  // accepts and then stays silent also runs into it. When the timer wins, the pending dial is
  // cancelled.
  asio::steady_timer deadline(co_await asio::this_coro::executor, transport_.connectTimeout);
  auto outcome = co_await (dialTcpBody(to) || deadline.async_wait(kUseAwaitable));
  if (outcome.index() == 1) co_return errorf("dial {}: connect timed out", transport_.server.str());
  co_return std::move(std::get<0>(outcome));
}

awaitable<Result<PacketConnPtr>> ProxyOutbound::listenPacket(const Destination& to) {
  if (!transport_.udp) co_return Error("udp is not enabled on this outbound");
  asio::steady_timer deadline(co_await asio::this_coro::executor, transport_.connectTimeout);
  // The same race as in dialTcp(), with connectPacket() responsible for opening the transport
  // itself.
  auto outcome = co_await (connectPacket(to) || deadline.async_wait(kUseAwaitable));
  if (outcome.index() == 1) co_return errorf("dial {}: connect timed out", transport_.server.str());
  co_return std::move(std::get<0>(outcome));
}

// The answer for protocols that do not override it: a udp request fails with a clear error instead
// of opening a connection.
awaitable<Result<PacketConnPtr>> ProxyOutbound::connectPacket(const Destination&) {
  co_return errorf("{} outbound does not carry udp", type());
}

awaitable<Result<StreamPtr>> CommandOutbound::connect(StreamPtr transport, const Destination& to) {
  co_return co_await open(std::move(transport), kCommandTcp, to);
}

// Uses the same open() as TCP with a different command, then wraps the stream so that packets can
// be read from it. Opening the transport happens here because listenPacket(), unlike
// dialTcpBody(), does not do it.
awaitable<Result<PacketConnPtr>> CommandOutbound::connectPacket(const Destination& to) {
  auto transport = co_await openTransport();
  if (!transport.ok()) co_return transport.error();
  auto stream = co_await open(std::move(*transport), kCommandUdp, to);
  if (!stream.ok()) co_return stream.error();
  co_return PacketConnPtr(
      std::make_unique<StreamPacketConn>(std::move(*stream), to, lengthPrefixed_));
}

// ---- datagrams in a stream ----

awaitable<Result<std::size_t>> StreamPacketConn::receiveFrom(asio::mutable_buffer buffer,
                                                             Destination& from) {
  // The stream is tied to one destination and its frames name no sender, so each packet is
  // reported as coming from there.
  from = to_;
  // Without a length prefix one read counts as one packet, which holds only if the stream below
  // keeps packet boundaries.
  if (!lengthPrefixed_) {
    auto [ec, n] = co_await stream_->async_read_some(buffer, kUseAwaitable);
    if (ec) co_return Error(ec.message());
    co_return n;
  }
  std::array<uint8_t, 2> head{};
  auto [hec, hn] = co_await asio::async_read(*stream_, asio::buffer(head), kUseAwaitable);
  if (hec) co_return Error(hec.message());
  // The prefix is in network order: 0x05 0xdc is 1500. With a 1200-byte buffer, 1200 bytes are
  // kept and the other 300 are read and dropped below; otherwise the next call would take payload
  // for a length.
  std::size_t size = std::size_t{head[0]} << 8 | head[1];
  std::size_t keep = std::min(size, buffer.size());
  auto [ec, n] =
      co_await asio::async_read(*stream_, asio::buffer(buffer.data(), keep), kUseAwaitable);
  if (ec) co_return Error(ec.message());
  // A packet larger than the buffer is cut, as a datagram socket would.
  for (std::size_t rest = size - keep; rest > 0;) {
    std::array<uint8_t, 2048> sink;
    std::size_t step = std::min(rest, sink.size());
    auto [dec, dn] =
        co_await asio::async_read(*stream_, asio::buffer(sink.data(), step), kUseAwaitable);
    if (dec) co_return Error(dec.message());
    rest -= step;
  }
  co_return keep;
}

awaitable<Status> StreamPacketConn::sendTo(asio::const_buffer buffer, const Destination& to) {
  // The frame has no room for a destination, so a packet for another one would silently reach the
  // wrong host. The comparison is textual: a name and its address count as different.
  if (to.host != to_.host || to.port != to_.port) {
    co_return errorf("packet to {}: this connection carries packets for {} only", to.str(),
                     to_.str());
  }
  // The length prefix has 16 bits, and a larger size would be cut down to a wrong one.
  if (buffer.size() > 0xffff) co_return Error("packet too large");
  if (!lengthPrefixed_) {
    auto [ec, n] = co_await stream_->async_write_some(buffer, kUseAwaitable);
    if (ec) co_return Error(ec.message());
    // A short write cannot be finished with a second one, since the peer would take the remainder
    // for a separate packet.
    if (n != buffer.size()) co_return Error("packet too large");
    co_return Status();
  }
  // Prefix and payload share one buffer, so a single async_write() sends the frame and carries on
  // after partial writes.
  Bytes frame;
  frame.reserve(2 + buffer.size());
  frame.push_back(static_cast<uint8_t>(buffer.size() >> 8));
  frame.push_back(static_cast<uint8_t>(buffer.size()));
  auto* p = static_cast<const uint8_t*>(buffer.data());
  frame.insert(frame.end(), p, p + buffer.size());
  auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(frame), kUseAwaitable);
  if (ec) co_return Error(ec.message());
  co_return Status();
}

}  // namespace quillnet::engine::proxy
