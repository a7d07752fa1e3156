#pragma once

// The "tls" transport of proxy outbounds: a TLS client over any stream. Engine sources only.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proto/common.h"
#include "tls/client.h"

namespace quillnet::engine::proxy {

// TLS over an owned stream. TLS has no half-close that servers agree on, so ending our writes
// keeps the connection open until either side closes it.
class TlsStream final : public Stream {
 public:
  TlsStream(StreamPtr inner, asio::ssl::context& context)
      : inner_(std::move(inner)), ssl_(*inner_, context) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  // Hands out, besides the record that ends the wait, every whole record that already arrived
  // (as far as the buffer takes them): a server that writes small records would otherwise cost
  // the reader one read, and the relay one write, per record.
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    ssl_.async_write_some(buffer, std::move(handler));
  }
  void close() override { inner_->close(); }
  void shutdownWrite() override {}
  asio::ssl::stream<Stream&>& ssl() { return ssl_; }

 private:
  // Reads the records already buffered into `room` without waiting; the bytes read.
  std::size_t drainBuffered(asio::mutable_buffer room);

  StreamPtr inner_;
  asio::ssl::stream<Stream&> ssl_;
  error_code failed_;  // a failure found while draining, for the next read
};

// TLS over an owned stream through our own client (tls/client.h), for a browser's hello
// ("utls"). As with TlsStream, a read hands out every whole record that already arrived, and
// ending our writes keeps the connection open.
class BrowserTlsStream final : public CoStream {
 public:
  BrowserTlsStream(StreamPtr inner, std::unique_ptr<tls::Connection> tls)
      : CoStream(std::move(inner)), tls_(std::move(tls)) {}
  void shutdownWrite() override {}
  // The protocol the server chose; empty for none.
  const std::string& alpn() const { return tls_->alpn(); }

 protected:
  awaitable<IoResult> doRead(asio::mutable_buffer buffer) override;
  awaitable<IoResult> doWrite(asio::const_buffer buffer) override;

 private:
  static constexpr std::size_t kWriteBatch = 128 * 1024;
  static error_code failure(const Error& e);

  std::unique_ptr<tls::Connection> tls_;
};

// One TLS set-up per outbound, shared by its connections. Thread-safe after creation.
class TlsClient {
 public:
  // Reads the "tls" object: "server_name" (default: the server address), "insecure", "alpn",
  // "min_version"/"max_version" ("1.0" to "1.3"), "certificate" (PEM text or lines) or
  // "certificate_path" for a private CA, which then is the only trusted root, and "utls":
  // {"enabled", "fingerprint"} (default "chrome"), which runs the handshake on our own TLS client
  // with that browser's hello ("alpn", when given, replaces the browser's protocols; the versions
  // offered are the browser's, and one outside "min_version"/"max_version" fails the handshake).
  // Features that are switched on but not carried (ech, reality) set `unsupported`. Malformed
  // fields throw FieldError.
  static std::shared_ptr<TlsClient> create(const FieldReader& tls, const std::string& serverHost,
                                           std::string& unsupported);
  // Reads the outbound's "tls_fragment" object: when enabled, the ClientHello leaves in pieces,
  // each its own TCP segment, so that a filter reading the server name from the first segment
  // does not find it. "size": bytes per piece, a number or a "min-max" range to draw each piece
  // from (default "10-100"); "sleep": a pause between pieces ("5ms"; default none). Malformed
  // fields throw FieldError.
  void readFragment(const FieldReader& fragment);
  // Runs the client handshake over `inner`, verifying the certificate chain and the server name
  // unless "insecure" is set.
  awaitable<Result<StreamPtr>> handshake(StreamPtr inner);

  // For a transport that runs TLS inside itself (QUIC): the name to send and to verify, the
  // protocols to offer (each prefixed with its length), and the check of the server's chain (DER
  // certificates, the server's own first) against the same roots and name as the handshake
  // above, skipped when "insecure" is set.
  const std::string& serverName() const { return serverName_; }
  const std::string& alpnWire() const { return alpnWire_; }
  Status verifyChain(const std::vector<std::string_view>& der);
  // Whether the handshake runs with a browser's hello ("utls").
  bool browserHello() const { return !fingerprint_.empty(); }

  struct Fragment {
    std::size_t minSize = 0, maxSize = 0;  // 0: off
    std::chrono::milliseconds sleep{0};
  };

 private:
  TlsClient() : context_(asio::ssl::context::tls_client) {}
  awaitable<Result<StreamPtr>> browserHandshake(StreamPtr inner);

  Fragment fragment_;
  asio::ssl::context context_;
  std::string serverName_;
  bool insecure_ = false;
  std::string alpnWire_;
  // "utls": the fingerprint's name, the trust and name of `tls` (its hello drawn per
  // connection), the protocols that replace the fingerprint's, and the allowed versions (wire
  // numbers; 0 for no bound above).
  std::string fingerprint_;
  tls::Config browserConfig_;
  std::vector<std::string> alpn_;
  uint16_t minVersion_ = 0, maxVersion_ = 0;
};

}  // namespace quillnet::engine::proxy
