#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillnet::enginebridge::warp::testing {

// A throw-away CA with an ECDSA and an RSA server certificate for the given names, written
// as PEM files into a fresh temporary folder (removed with the object).
class TestCa {
 public:
  explicit TestCa(const std::vector<std::string>& dnsNames);
  ~TestCa();

  const std::string& caFile() const { return caFile_; }
  const std::string& ecCert() const { return ecCert_; }
  const std::string& ecKey() const { return ecKey_; }
  const std::string& rsaCert() const { return rsaCert_; }
  const std::string& rsaKey() const { return rsaKey_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_, caFile_, ecCert_, ecKey_, rsaCert_, rsaKey_;
};

// An OpenSSL TLS 1.2 server on port 0 of every loopback address (bound to "lo"), answering
// each request with "<method> <path> <body>" and keeping connections open. It records the
// raw ClientHello of every connection and the local address the client dialed.
class TestTlsServer {
 public:
  struct Options {
    std::string certFile;
    std::string keyFile;
    std::string ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305";
    std::string groups = "X25519";
    bool tickets = true;
  };

  explicit TestTlsServer(Options options);
  ~TestTlsServer();

  uint16_t port() const { return port_; }
  bool ok() const { return listenFd_ >= 0; }
  std::vector<std::vector<uint8_t>> clientHellos();
  std::vector<std::string> dialedAddresses();
  std::vector<std::string> handshakeErrors();
  int requests() const { return requests_.load(); }
  void addHello(std::vector<uint8_t> hello);

 private:
  void serve();
  void handle(int fd);

  Options options_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  void* ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> hellos_;
  std::vector<std::string> dialed_;
  std::vector<std::string> errors_;
  std::vector<std::thread> workers_;
};

// A listening socket on every loopback address (bound to "lo"), -1 when it cannot be made (it
// needs root); `port` receives its port. POSIX only.
int listenOnLoopbackDevice(uint16_t& port);

// A peer that stalls: the system completes every connection to port() on a loopback address of
// 127.0.0.0/24, but nothing ever reads or answers. Closing it resets those connections.
class StallingListener {
 public:
  StallingListener();
  StallingListener(const StallingListener&) = delete;
  StallingListener& operator=(const StallingListener&) = delete;

  bool ok() const { return !listeners_.empty(); }
  uint16_t port() const { return port_; }

 private:
  boost::asio::io_context context_;
  std::vector<boost::asio::ip::tcp::acceptor> listeners_;
  uint16_t port_ = 0;
};

}  // namespace quillnet::enginebridge::warp::testing
