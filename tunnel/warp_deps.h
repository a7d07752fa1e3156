#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace quillnet::tunnel {

// What the Special mode needs from outside: WARP provisioning and outbounds, name resolution
// and the clock. Injected so tests and the local world point it at their own WARP service.
struct WarpModeDeps {
  std::function<Status()> setup;  // WarpSetupFree
  std::function<Result<std::string>(const std::string& tag, const std::string& endpoint,
                                    bool chained)>
      outbounds;  // WarpGetOutbounds
  // Every address of a host name, in the answer's order.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
  std::string endpointHost;  // resolved when the network has no stored endpoints
  std::vector<std::string> directories = {"warp-secondary", "warp-primary"};
  std::function<int64_t()> nowSeconds;  // seeds the endpoint choice
};

// The process's WARP outbounds, the system resolver, the deployment's endpoint host.
WarpModeDeps defaultWarpModeDeps();

}  // namespace quillnet::tunnel
