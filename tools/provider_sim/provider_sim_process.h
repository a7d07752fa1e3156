#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tools/sim_process/sim_process.h"

namespace quillnet::tools {

// Test support: runs tools/provider_sim/provider_sim.py on loopback with free ports and a
// fresh test CA, and talks to its admin endpoints. The process is ended (SIGTERM, then waited
// for) and its folder removed when the object goes.
class ProviderSimProcess {
 public:
  struct Options {
    std::string catalogueFile;  // empty: the sample catalogue
    std::string keyHex = "000102030405060708090a0b0c0d0e0f";
    std::string nonceHex = "a0a1a2a3a4a5a6a7a8a9aaab";
  };

  static Result<std::unique_ptr<ProviderSimProcess>> start(const Options& options);
  const std::string& providerHost() const { return providerHost_; }  // "127.0.0.1:port"
  const std::string& ipInfoHost() const { return ipInfoHost_; }      // "127.0.0.1:port"
  const std::string& caFile() const { return caFile_; }
  const std::string& folder() const { return folder_.path(); }

  // POST /admin/<action> with a JSON body ("fault", "release", "catalogue", "ipinfo", "token",
  // "reset").
  Status admin(std::string_view action, const nlohmann::json& body = nlohmann::json::object());
  // GET /admin/state: {"held": n, "requests": [{"path", "payload", "content_type"}], "fault"}.
  Result<nlohmann::json> state();

 private:
  ProviderSimProcess(SimFolder folder, SimProcess process)
      : folder_(std::move(folder)), process_(std::move(process)) {}

  SimFolder folder_;
  SimProcess process_;
  std::string providerHost_;
  std::string ipInfoHost_;
  std::string caFile_;
};

}  // namespace quillnet::tools
