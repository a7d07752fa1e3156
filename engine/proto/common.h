#pragma once

// Building blocks of the proxy protocol outbounds: streams whose operations are coroutines, the
// address forms the protocols put on the wire, a reader of an outbound's JSON fields, and the
// dial path every protocol shares (TCP to the server through the dialer, then TLS and WebSocket
// when the document asks for them). Engine sources only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fields.h"
#include "engine/instance.h"
#include "engine/stream.h"

namespace quillnet::engine::proxy {

using Bytes = std::vector<uint8_t>;
using IoResult = std::tuple<error_code, std::size_t>;

// A stream whose read and write are coroutines over an inner stream, with a read buffer for the
// framing of the protocol. One read and one write may be in flight at once, as with a socket.
// The stream must outlive its pending operations; close() ends them with an error.
class CoStream : public Stream {
 public:
  explicit CoStream(StreamPtr inner) : inner_(std::move(inner)) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }

 protected:
  virtual awaitable<IoResult> doRead(asio::mutable_buffer buffer) = 0;
  virtual awaitable<IoResult> doWrite(asio::const_buffer buffer) = 0;

  // Buffered reading of the inner stream: need(n) makes at least n unread bytes available.
  awaitable<error_code> need(std::size_t n);
  std::size_t buffered() const { return inEnd_ - inPos_; }
  const uint8_t* peek() const { return in_.data() + inPos_; }
  void consume(std::size_t n) { inPos_ += n; }
  // Copies buffered bytes first, then reads the inner stream directly.
  awaitable<IoResult> readThrough(asio::mutable_buffer buffer);
  // Writes all of `data` to the inner stream.
  awaitable<error_code> writeAll(asio::const_buffer data);

  StreamPtr inner_;

 private:
  // Bytes asked of the inner stream per read beyond what is needed: room for two whole 16 KiB
  // chunks with their framing, so that a chunk rarely takes two reads. Once a read fills that
  // room the stream carries bulk, and the room grows to eight whole chunks: at full speed a read
  // finds less than that waiting, so more room only holds memory.
  static constexpr std::size_t kReadAhead = 32 * 1024, kBulkReadAhead = 132 * 1024;
  std::size_t readAhead_ = kReadAhead;
  Bytes in_;  // unread bytes are [inPos_, inEnd_)
  std::size_t inPos_ = 0, inEnd_ = 0;
};

// A stream of sealed chunks (shadowsocks, vmess). A read opens the next chunk straight into the
// caller's buffer when it fits, otherwise into a buffer that the following reads drain; every
// further chunk already buffered that fits behind it is opened in the same read, so a bulk
// transfer hands its reader large pieces. A write seals the data in chunks of at most
// `maxPayload` bytes and sends them in one piece.
class ChunkStream : public CoStream {
 public:
  ChunkStream(StreamPtr inner, std::size_t maxPayload)
      : CoStream(std::move(inner)), maxPayload_(maxPayload) {}

  // Seals the whole batch and hands it to the inner stream in one write, without a coroutine.
  void writeSome(asio::const_buffer buffer, IoHandler handler) final;
  // Every read hands out at most one chunk: for datagrams carried one per chunk.
  void keepChunkBoundaries() { keepBoundaries_ = true; }

 protected:
  // What the buffered bytes hold of the next chunk: `ec` for a framing that fails, otherwise
  // `need` > 0 when at least that many buffered bytes are needed to get further, or else the
  // chunk is whole and `payload` is its size (0 ends the stream).
  struct ChunkHead {
    error_code ec;
    std::size_t need = 0;
    std::size_t payload = 0;
  };
  // Reads the framing of the next chunk from the buffered bytes, consuming what it has decoded;
  // called again with the same chunk until it is whole, and never waits.
  virtual ChunkHead parseChunk() = 0;
  // Opens the chunk that parseChunk found whole into `target` and consumes it; false when it
  // fails authentication.
  virtual bool openChunk(uint8_t* target, std::size_t payload) = 0;
  // Appends `data` sealed as one chunk to `out`.
  virtual void sealChunk(Bytes& out, const uint8_t* data, std::size_t n) = 0;
  awaitable<IoResult> doRead(asio::mutable_buffer buffer) final;
  awaitable<IoResult> doWrite(asio::const_buffer buffer) final;

 private:
  // Plain bytes taken per write: a relay buffer's worth goes out in one write to the transport.
  static constexpr std::size_t kWriteBatch = 128 * 1024;
  // Waits until the next chunk is whole; its payload size.
  awaitable<IoResult> nextChunk();
  std::size_t sealBatch(asio::const_buffer buffer);
  std::size_t takePlain(uint8_t* target, std::size_t room);

  std::size_t maxPayload_;
  Bytes out_, plain_;
  std::size_t plainPos_ = 0;
  bool keepBoundaries_ = false;
  // Once the stream has ended or failed to open, every later read reports it; a failure found
  // behind chunks that were opened in the same read waits here until those bytes are read.
  error_code end_;
};

// Bytes that arrived behind a handshake reply are handed out before the rest of the stream.
class PrefixedStream final : public CoStream {
 public:
  PrefixedStream(StreamPtr inner, std::string prefix)
      : CoStream(std::move(inner)), prefix_(std::move(prefix)) {}
  // Once the prefix is out, reads and writes go straight to the inner stream.
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override;

 protected:
  awaitable<IoResult> doRead(asio::mutable_buffer buffer) override;
  awaitable<IoResult> doWrite(asio::const_buffer buffer) override;

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
};

// Address forms. SOCKS form: type 1 IPv4, 3 name, 4 IPv6, then the port (SOCKS5, shadowsocks,
// trojan). V2Ray form: the port first, then type 1 IPv4, 2 name, 3 IPv6 (vless, vmess).
Status appendSocksAddress(Bytes& out, const Destination& to);
Status appendV2rayAddress(Bytes& out, const Destination& to);
// Reads a SOCKS-form address from data; returns the bytes used, 0 when more are needed, or an
// error for a malformed address.
Result<std::size_t> parseSocksAddress(const uint8_t* data, std::size_t size, Destination& out);

// Fills `out` with cryptographically secure random bytes.
void randomBytes(uint8_t* out, std::size_t n);

class TlsClient;
struct WsOptions;
struct H2Options;

// The transport to a proxy server: a TCP connection through the dialer, then optionally TLS and
// a WebSocket or an HTTP/2 request ("http", "grpc"); or a QUIC connection with its TLS inside,
// over a UDP socket from the dialer ("quic").
struct TransportOptions {
  Destination server;
  std::shared_ptr<TlsClient> tls;
  std::shared_ptr<WsOptions> ws;
  std::shared_ptr<H2Options> h2;
  bool quic = false;
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // "network": "tcp" or "udp" limits the outbound to one of them.
  bool tcp = true, udp = true;
};

// Reads "server", "server_port", "network", "tls", "transport", "multiplex" and
// "connect_timeout". Features
// that are switched on but not carried set `unsupported` to the reason.
TransportOptions readTransport(const FieldReader& fields, std::string& unsupported,
                               bool allowTransport);

// A protocol outbound: dials the transport, then runs the protocol's handshake. Every dial,
// handshake included, is bounded by the connect time-out.
class ProxyOutbound : public Outbound {
 public:
  ProxyOutbound(std::string type, std::string tag, Dialer& dialer, TransportOptions transport)
      : Outbound(std::move(type), std::move(tag)),
        dialer_(dialer),
        transport_(std::move(transport)) {}
  awaitable<Result<StreamPtr>> dialTcp(const Destination& to) final;
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination& to) final;

 protected:
  // The protocol's stream over an open transport.
  virtual awaitable<Result<StreamPtr>> connect(StreamPtr transport, const Destination& to) = 0;
  // A packet connection for datagrams to `to` (the first destination); the default refuses.
  virtual awaitable<Result<PacketConnPtr>> connectPacket(const Destination& to);
  awaitable<Result<StreamPtr>> openTransport();
  Dialer& dialer_;
  TransportOptions transport_;

 private:
  awaitable<Result<StreamPtr>> dialTcpBody(const Destination& to);
};

// Outbounds whose request names a command: 1 for a TCP stream, 2 for UDP packets carried in the
// stream to one destination (vless, vmess).
class CommandOutbound : public ProxyOutbound {
 public:
  CommandOutbound(std::string type, std::string tag, Dialer& dialer, TransportOptions transport,
                  bool lengthPrefixedPackets)
      : ProxyOutbound(std::move(type), std::move(tag), dialer, std::move(transport)),
        lengthPrefixed_(lengthPrefixedPackets) {}

 protected:
  static constexpr uint8_t kCommandTcp = 1, kCommandUdp = 2;
  // Sends the request for `command` over an open transport; the stream carries what follows.
  virtual awaitable<Result<StreamPtr>> open(StreamPtr transport, uint8_t command,
                                            const Destination& to) = 0;
  awaitable<Result<StreamPtr>> connect(StreamPtr transport, const Destination& to) final;
  awaitable<Result<PacketConnPtr>> connectPacket(const Destination& to) final;

 private:
  bool lengthPrefixed_;
};

// Datagrams carried inside one stream, one destination per stream (vless, vmess). Each packet is
// either prefixed with its 16-bit length (vless) or is one read and one write of a stream that
// keeps packet boundaries (vmess). The peer is always the first destination.
class StreamPacketConn : public PacketConn {
 public:
  StreamPacketConn(StreamPtr stream, Destination to, bool lengthPrefixed)
      : stream_(std::move(stream)), to_(std::move(to)), lengthPrefixed_(lengthPrefixed) {}
  awaitable<Result<std::size_t>> receiveFrom(asio::mutable_buffer buffer,
                                             Destination& from) override;
  awaitable<Status> sendTo(asio::const_buffer buffer, const Destination& to) override;
  void close() override { stream_->close(); }

 private:
  StreamPtr stream_;
  Destination to_;
  bool lengthPrefixed_;
};

}  // namespace quillnet::engine::proxy
