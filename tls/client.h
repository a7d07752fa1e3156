#pragma once

// A TLS client whose ClientHello is built from a description (tls/hello.h), so that the hello on
// the wire is exactly the one asked for, with the handshake run on OpenSSL's primitives: TLS 1.3
// (X25519, P-256, P-384 and P-521 shares, HelloRetryRequest, AES-GCM and ChaCha20-Poly1305) and,
// when the server picks it, TLS 1.2 (ECDHE, DHE-RSA and RSA key exchange; AES-GCM,
// ChaCha20-Poly1305 and AES-CBC-SHA records). The certificate chain and host name are verified
// with OpenSSL's X.509 verifier.

#include <cstdint>
#include <memory>
#include <optional>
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
  std::string extraCaPem;   // PEM text trusted besides them; empty for none
  bool verifyPeer = true;   // false: any certificate chain is taken (the user's "insecure")
  HelloDescription hello;
};

class Connection;

// A handshake driven by its caller, for callers with I/O of their own (an asynchronous stream):
// the caller sends what takeOutput() hands out, and while wantsInput() feeds in what the server
// sends; then finish() gives the connection.
class ClientHandshake {
 public:
  // Builds the hello, which takeOutput() then holds.
  ClientHandshake(Config config, RandomSource random);
  ~ClientHandshake();
  ClientHandshake(const ClientHandshake&) = delete;
  ClientHandshake& operator=(const ClientHandshake&) = delete;

  // The records to send before waiting for the server.
  Bytes takeOutput();
  // Whether the handshake waits for the server's bytes; once false, finish().
  bool wantsInput() const;
  // Bytes read from the server; a length of 0 says the server ended its stream.
  void feed(const uint8_t* data, size_t length);
  // The connection, holding any bytes the server sent behind the handshake; errors begin with
  // "tls: ".
  Result<std::unique_ptr<Connection>> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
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

  // Over the stream the handshake ran on: reads decrypted application data, every whole record
  // that already arrived as far as `buffer` takes it, waiting for one when none has; 0 once the
  // server closed the connection.
  Result<size_t> read(uint8_t* buffer, size_t length);
  Status write(std::string_view data);

  // For a caller with its own I/O (ClientHandshake): bytes read from the server (a length of 0
  // for the end of its stream) ...
  void feed(const uint8_t* data, size_t length);
  // ... the application data of the whole records fed so far, as far as `buffer` takes it: none
  // while a record is still incomplete, 0 once the server closed the connection ...
  Result<std::optional<size_t>> readBuffered(uint8_t* buffer, size_t length);
  // ... and `data` sealed into records, which takeOutput() hands out with any record that reading
  // queued (the answer to a key update), in the order they must be sent.
  Status seal(std::string_view data);
  Bytes takeOutput();

  uint16_t version() const { return version_; }
  uint16_t cipherSuite() const { return suite_; }
  uint16_t group() const { return group_; }  // 0 for a key exchange without a group
  const std::string& alpn() const { return alpn_; }

  struct Impl;

 protected:
  // For a connection type of a fixed hello that takes over a finished handshake.
  Connection(Connection&& other) noexcept;

 private:
  friend class ClientHandshake;
  explicit Connection(std::unique_ptr<Impl> impl);
  // Sends what takeOutput() holds on the stream.
  Status flush();

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Stream> stream_;  // the synchronous handshake's
  uint16_t version_ = 0;
  uint16_t suite_ = 0;
  uint16_t group_ = 0;
  std::string alpn_;
};

}  // namespace quillnet::tls
