#pragma once

// A wireguard-go peer in a network namespace of its own, reached over a veth pair from a second
// namespace that the calling thread enters (threads it starts afterwards live there too). The
// peer serves HTTP on its tunnel address 100.96.0.1:8080: "/delay" answers after 200 ms,
// "/bytes/N" sends N bytes, "/slow/S" streams for S seconds.

#include <memory>
#include <string>
#include <vector>

#include "common/testing/child_process.h"

namespace quillnet::testing {

class WireGuardPeerWorld {
 public:
  static constexpr const char* kEndpointHost = "198.18.0.2";
  static constexpr int kEndpointPort = 51820;
  static constexpr const char* kServer = "100.96.0.1";
  static constexpr int kHttpPort = 8080;

  // Why the world cannot run here (not root, no TUN driver, no wireguard-go); empty when it can.
  static std::string unavailable();

  // Sets up both namespaces and the peer with one allowed peer per key ("100.96.0.<2+i>/32").
  explicit WireGuardPeerWorld(const std::vector<std::string>& clientPublicKeys);
  ~WireGuardPeerWorld();
  const std::string& publicKey() const { return publicKey_; }
  // Helpers for benchmarks that add their own processes: a command run to its end (true on
  // status 0), and one started in the background (ended when the object goes; null when it
  // could not start).
  static bool runCommand(const std::vector<std::string>& args, std::string* out = nullptr);
  static std::unique_ptr<ChildProcess> spawnCommand(const std::vector<std::string>& args);
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::string suffix_, client_, peer_, ifname_, dir_, publicKey_, error_;
  int originalNs_ = -1;
  std::unique_ptr<ChildProcess> wg_, http_;
  bool ok_ = false;
};

}  // namespace quillnet::testing
