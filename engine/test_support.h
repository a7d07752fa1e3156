#pragma once

// Helpers for the engine tests: a latency probe server that adds a known delay and counts its
// requests (HTTP or HTTPS with a CA made for the test), a recording log sink, temp directories.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/outbounds.h"

namespace quillnet::engine::testing {

struct TestCa {
  std::filesystem::path dir;
  std::string caFile, certFile, keyFile;
};
// Makes a CA and a server certificate for 127.0.0.1, once per process.
const TestCa& testCa();

// Makes a CA certificate (a PEM file) one of the system's roots while it lives: the current
// user's ROOT store on Windows, the file OpenSSL's default paths name (SSL_CERT_FILE) on Linux.
class SystemRootForTest {
 public:
  explicit SystemRootForTest(const std::string& caFile);
  ~SystemRootForTest();
  SystemRootForTest(const SystemRootForTest&) = delete;
  SystemRootForTest& operator=(const SystemRootForTest&) = delete;

 private:
  std::string added_;                    // Windows: the certificate's DER bytes
  std::optional<std::string> previous_;  // Linux: SSL_CERT_FILE before
};

class ProbeServer {
 public:
  ProbeServer(bool tls, std::chrono::milliseconds delay);
  ~ProbeServer();
  uint16_t port() const { return port_; }
  std::string url() const;
  int requests() const { return requests_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool tls_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
};

class RecordingSink : public EngineLogSink {
 public:
  void WriteMessage(uint8_t level, std::string message) override;
  bool DisableColors() override { return true; }
  std::vector<std::string> lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fresh directory under the system temp dir, removed at destruction; also the process's current
// directory while it lives (the engine writes relative to it).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_, previous_;
};

// Plain UDP for protocol code run outside an instance. The first socket is bound at construction,
// so that a peer can be told its port; later listens (a path that died) get fresh ones.
class UdpTransport : public Dialer {
 public:
  UdpTransport(asio::io_context& io, const asio::ip::address& local)
      : io_(io), first_(io, udp::endpoint(local, 0)) {}
  uint16_t port() const { return port_; }
  awaitable<Result<StreamPtr>> dialTcp(const Destination&) override { co_return Error("no tcp"); }
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination&) override {
    udp::socket socket =
        first_.is_open() ? std::move(first_) : udp::socket(io_, udp::endpoint(udp::v4(), 0));
    co_return PacketConnPtr(std::make_unique<UdpPacketConn>(std::move(socket)));
  }

 private:
  asio::io_context& io_;
  udp::socket first_;
  uint16_t port_ = first_.local_endpoint().port();
};

#ifndef _WIN32
// Runs this process out of descriptors, as a desktop's limit and a flood of connections would:
// lowers the soft limit to 256, has another process hold `connections` connections to
// 127.0.0.1:`port` (more than this process may accept), and fills this process's table but for
// `spare` descriptors. release() (or destruction) frees the table, ends the holder, whose
// connections close, and restores the limit.
class DescriptorSqueeze {
 public:
  DescriptorSqueeze(uint16_t port, int connections, int spare);
  ~DescriptorSqueeze();
  DescriptorSqueeze(const DescriptorSqueeze&) = delete;
  DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;
  // How many connections the holder made.
  int held() const { return held_; }
  void release();

 private:
  std::vector<int> filler_;
  FILE* holder_ = nullptr;
  std::filesystem::path releaseFile_;
  int held_ = 0;
  uint64_t savedLimit_ = 0;
};

// The CPU time this process uses while the caller sleeps for `period`.
std::chrono::milliseconds cpuTimeDuring(std::chrono::milliseconds period);
#endif  // _WIN32: sockets are handles there, without a per-process limit to run out of

// Engine set-up for tests: working dir inside `dir`, command port 0, the test CA trusted.
void setupEngineForTest(const std::filesystem::path& dir);

}  // namespace quillnet::engine::testing
