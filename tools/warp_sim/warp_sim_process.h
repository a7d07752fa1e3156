#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tools/sim_process/sim_process.h"

namespace quillnet::tools {

// Test support: runs tools/warp_sim/warp_sim.py (the local WARP registration API) with a fresh
// test CA. The API answers on every loopback address at apiPort(). The process is ended and its
// folder removed when the object goes.
class WarpSimProcess {
 public:
  struct Options {
    std::string apiHost = "api.warp.test";
    std::vector<std::string> extraArgs;  // e.g. "--wg-interface", "wg0"
  };

  static Result<std::unique_ptr<WarpSimProcess>> start(const Options& options);
  uint16_t apiPort() const { return apiPort_; }
  const std::string& caFile() const { return caFile_; }

  // POST /admin/<action>: "reset", "fault" {"operation", "status", "body", "once", "stall"
  // (seconds the request is held unanswered before the connection closes)},
  // "clear-faults", "account" {"warp_plus", "warp_enabled", "account_type", "list_device",
  // "device_active"}.
  Status admin(std::string_view action, const nlohmann::json& body = nlohmann::json::object());
  // {"requests": [{"method", "path", "body", "headers", "dialed", "server_name"}], "devices"}.
  Result<nlohmann::json> state();

 private:
  WarpSimProcess(SimFolder folder, SimProcess process)
      : folder_(std::move(folder)), process_(std::move(process)) {}

  SimFolder folder_;
  SimProcess process_;
  uint16_t apiPort_ = 0;
  std::string adminBase_;
  std::string caFile_;
};

}  // namespace quillnet::tools
