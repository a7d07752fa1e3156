#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "enginebridge/internal/warp/random.h"
#include "enginebridge/internal/warp/tls_hello.h"

namespace quillnet::enginebridge::warp {

// A reliable byte stream under a TLS connection (a TCP socket, or a fuzzer's input).
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; 0 means the peer ended the stream.
  virtual Result<size_t> readSome(uint8_t* buffer, size_t length) = 0;
  virtual Status writeAll(const uint8_t* data, size_t length) = 0;
};

struct TlsConfig {
  std::string serverName;   // sent in the hello and checked against the certificate
  bool systemRoots = true;  // trust the system's roots
  std::string extraCaFile;  // PEM bundle trusted besides them; empty for none
};

// A TLS 1.2 client connection that sends our own ClientHello and completes the handshake with
// OpenSSL's primitives for every TLS 1.2 suite it offers: ECDHE (X25519 or P-256) with
// ChaCha20-Poly1305, AES-128-GCM or AES-CBC-SHA, DHE-RSA and RSA with AES-256-CBC-SHA. Not
// safe for concurrent use; one reader/writer at a time.
class TlsConnection {
 public:
  // Sends the hello on `stream` and runs the whole handshake; errors begin with "tls: ".
  static Result<std::unique_ptr<TlsConnection>> handshake(std::unique_ptr<Stream> stream,
                                                          const TlsConfig& config,
                                                          const RandomSource& random);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Reads decrypted application data; 0 once the server closed the connection.
  Result<size_t> read(uint8_t* buffer, size_t length);
  Status write(std::string_view data);

  uint16_t cipherSuite() const { return suite_; }
  uint16_t group() const { return group_; }
  const std::string& alpn() const { return alpn_; }

  struct Impl;

 private:
  explicit TlsConnection(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  uint16_t suite_ = 0;
  uint16_t group_ = 0;
  std::string alpn_;
};

}  // namespace quillnet::enginebridge::warp
