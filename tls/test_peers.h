#pragma once

// Peers for the TLS client's tests: a blocking TCP stream, a throw-away CA, openssl s_server.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "tls/client.h"

namespace quillnet::tls::testing {

inline constexpr char kHost[] = "tls.quillnet.test";

// A blocking TCP connection to a port of 127.0.0.1.
class TcpStream : public Stream {
 public:
  explicit TcpStream(uint16_t port);
  ~TcpStream() override;
  bool connected() const { return connected_; }
  Result<size_t> readSome(uint8_t* buffer, size_t length) override;
  Status writeAll(const uint8_t* data, size_t length) override;

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
  bool connected_ = false;
};

// A throw-away CA and server certificates for kHost with ECDSA (P-256), RSA and Ed25519 keys,
// made by the openssl command in a fresh folder, which the servers below serve files from.
class TestCerts {
 public:
  TestCerts();
  ~TestCerts();

  bool ok() const { return ok_; }
  std::string path(const std::string& file) const { return (folder_ / file).string(); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool ok_ = false;
};

// `openssl s_server` serving the files of the certificates' folder (-WWW) on a free port of
// 127.0.0.1, with the certificate `key` ("ec", "rsa", "ed25519") and the given restrictions;
// ended when the object goes. port() is 0 when it did not start.
class OpensslServer {
 public:
  OpensslServer(const TestCerts& certs, const std::string& key,
                const std::vector<std::string>& options);
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<quillnet::testing::ChildProcess> child_;
  uint16_t port_ = 0;
};

// v2ray's TLS inbound (Go's TLS server) with the test ECDSA certificate, in front of an echo
// server of our own: what a client writes after the handshake comes back. Ended when the object
// goes; port() is 0 when it did not start.
class V2rayTlsEcho {
 public:
  explicit V2rayTlsEcho(const TestCerts& certs);
  ~V2rayTlsEcho();
  uint16_t port() const { return port_; }

 private:
  struct Echo;
  std::unique_ptr<Echo> echo_;
  std::unique_ptr<quillnet::testing::ChildProcess> child_;
  uint16_t port_ = 0;
};

}  // namespace quillnet::tls::testing
