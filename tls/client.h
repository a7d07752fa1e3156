#pragma once

// A TLS client whose ClientHello is built from a description (tls/hello.h), so that the hello on
// the wire is exactly the one asked for, with the handshake run on OpenSSL's primitives: TLS 1.3
// (X25519, P-256, P-384 and P-521 shares, HelloRetryRequest, AES-GCM and ChaCha20-Poly1305) and,
// when the server picks it, TLS 1.2 (ECDHE, DHE-RSA and RSA key exchange; AES-GCM,
// ChaCha20-Poly1305 and AES-CBC-SHA records). The certificate chain and host name are verified
// with OpenSSL's X.509 verifier.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tls/hello.h"
#include "tls/random.h"

namespace quillnet::tls {

// A reliable byte stream under a TLS connection (a TCP socket, or a fuzzer's input).
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; 0 means the peer ended the stream.
  virtual Result<size_t> readSome(uint8_t* buffer, size_t length) = 0;
  virtual Status writeAll(const uint8_t* data, size_t length) = 0;
};

struct Config {
  std::string serverName;   // sent in the hello (unless an address) and checked against the
                            // certificate
  bool systemRoots = true;  // trust the system's roots
  std::string extraCaFile;  // PEM bundle trusted besides them; empty for none
  HelloSpec hello;
};

// One client connection. Not safe for concurrent use; one reader/writer at a time.
class Connection {
 public:
  // Sends the hello on `stream` and runs the whole handshake; errors begin with "tls: ".
  static Result<std::unique_ptr<Connection>> handshake(std::unique_ptr<Stream> stream,
                                                       const Config& config,
                                                       const RandomSource& random);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads decrypted application data; 0 once the server closed the connection.
  Result<size_t> read(uint8_t* buffer, size_t length);
  Status write(std::string_view data);

  uint16_t version() const { return version_; }
  uint16_t cipherSuite() const { return suite_; }
  uint16_t group() const { return group_; }  // 0 for a key exchange without a group
  const std::string& alpn() const { return alpn_; }

  struct Impl;

 protected:
  // For a connection type of a fixed hello that takes over a finished handshake.
  Connection(Connection&& other) noexcept;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  uint16_t version_ = 0;
  uint16_t suite_ = 0;
  uint16_t group_ = 0;
  std::string alpn_;
};

}  // namespace quillnet::tls
