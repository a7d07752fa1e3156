#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "enginebridge/internal/warp/random_ip.h"
#include "enginebridge/internal/ws/ini.h"

namespace quillnet::enginebridge::ws {

// An IP prefix: an address (canonical text) and its prefix length.
struct Prefix {
  std::string address;
  int bits = 0;
  std::string text() const { return address + "/" + std::to_string(bits); }
  bool operator==(const Prefix&) const = default;
};

struct PeerConfig {
  std::string PublicKey;
  std::string PreSharedKey;
  std::optional<std::string> Endpoint;
  int64_t KeepAlive = 0;
  std::vector<Prefix> AllowedIPs;
};

struct DeviceConfig {
  std::string SecretKey;
  std::vector<Prefix> Endpoint;  // the interface's own addresses
  std::vector<PeerConfig> Peers;
  std::vector<std::string> DNS;
  int64_t MTU = 1420;
  std::optional<int64_t> ListenPort;
};

struct Configuration {
  DeviceConfig Device;
};

// The base64 text of 32 zero bytes.
inline constexpr char kZeroKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Resolves a host to one address text (IPv4 preferred).
using Resolver = std::function<Result<std::string>(const std::string& host)>;
Resolver systemResolver();

Result<Prefix> parsePrefix(std::string_view text);
Result<std::string> parseAddress(std::string_view text);

// Reads WireGuard profiles. Keeps the process-wide DNS replacement counter and the generator
// of WARP endpoint choices: not safe for concurrent use.
class ProfileReader {
 public:
  // `warpEndpointHost` is the WARP service's published endpoint name; `randomIp` must outlive
  // the reader.
  ProfileReader(std::string warpEndpointHost, warp::RandomIp& randomIp, Resolver resolver);

  // Reads the profile at `path`; `endpoint` replaces every peer endpoint, or is "notset".
  Result<Configuration> ParseConfig(const std::string& path, const std::string& endpoint);
  Status ParseInterface(const IniFile& file, DeviceConfig& device);
  Status ParsePeers(const IniFile& file, std::vector<PeerConfig>& peers,
                    const std::string& endpoint);
  Result<std::string> ResolveIPPAndPort(const std::string& endpoint);

  int replacements() const { return replacementCounter_; }

 private:
  std::string warpEndpointHost_;
  warp::RandomIp& randomIp_;
  Resolver resolver_;
  int replacementCounter_ = 0;
  std::mt19937_64 prng_;
};

// The process's reader (deployment endpoint host, system resolver, shared address picker).
ProfileReader& processProfileReader();

// Whether the profile at `path` reads, judged by a reader of its own with a fixed endpoint: no
// name is looked up and the process reader's state is left alone. The reader's error otherwise.
Status checkProfile(const std::string& path);

inline constexpr const char* kWarpEndpointRanges[] = {"162.159.195.0/24", "188.114.96.0/24",
                                                      "162.159.192.0/24", "188.114.97.0/24",
                                                      "188.114.99.0/24",  "188.114.98.0/24"};
inline constexpr int kWarpEndpointPorts[] = {
    500,  854,  859,  864,  878,  880,  890,  891,  894,  903,  908,  928,  934,  939,
    942,  943,  945,  946,  955,  968,  987,  988,  1002, 1010, 1014, 1018, 1070, 1074,
    1180, 1387, 1701, 1843, 2371, 2408, 2506, 3138, 3476, 3581, 3854, 4177, 4198, 4233,
    4500, 5279, 5956, 7103, 7152, 7156, 7281, 7559, 8319, 8742, 8854, 8886};

}  // namespace quillnet::enginebridge::ws
