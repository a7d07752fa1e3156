#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "enginebridge/internal/warp/warp.h"
#include "enginebridge/internal/ws/ws.h"

namespace quillnet::enginebridge {

struct WireGuardPeer {
  std::string server;
  uint16_t serverPort = 0;
  std::string publicKey;
  std::string preSharedKey;
  std::vector<std::string> allowedIps;
};

// The part of the engine's WireGuard outbound that a WARP profile fills.
struct WireGuardSettings {
  std::vector<std::string> localAddress;
  std::string privateKey;
  uint32_t mtu = 0;
  std::vector<WireGuardPeer> peers;
};

// One profile's device as outbound settings. Errors: "endpoint has no port", "peer has no
// endpoint", or the port parser's text.
Result<WireGuardSettings> convertConfig(const ws::DeviceConfig& device);

// Where the two devices keep their files.
struct WarpDirectories {
  std::string primary = "./warp-primary";
  std::string secondary = "./warp-secondary";
};

// Provisions the primary and secondary WARP devices and turns their profiles into outbounds.
// Uses the registration module's path settings: not safe for concurrent use.
class WarpOutbounds {
 public:
  // `module` and `reader` must outlive this object; `logError` takes the "error: ..." line
  // (standard error with date and time by default).
  WarpOutbounds(warp::Module& module, ws::ProfileReader& reader, WarpDirectories directories = {},
                std::function<void(std::string_view)> logError = nullptr);

  // Registers a device where its files are missing or broken; errors "error: <cause>".
  Status WarpSetupFree();
  // Compact JSON array: chained, "warp" through the secondary (detour "primary") then
  // "primary"; not chained, `tag` through the primary.
  Result<std::string> WarpGetOutbounds(const std::string& tag, const std::string& endpoint,
                                       bool chained);

 private:
  Status setupDevice(const std::string& directory);

  warp::Module& module_;
  ws::ProfileReader& reader_;
  WarpDirectories directories_;
  std::function<void(std::string_view)> logError_;
};

// The process's instance over the process's registration module and profile reader.
WarpOutbounds& processWarpOutbounds();

Status WarpSetupFree();
Result<std::string> WarpGetOutbounds(const std::string& tag, const std::string& endpoint,
                                     bool chained);

}  // namespace quillnet::enginebridge
