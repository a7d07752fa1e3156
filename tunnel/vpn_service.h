#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/database.h"
#include "common/error.h"
#include "common/events.h"
#include "engine/command.h"
#include "engine/engine.h"
#include "engine/service.h"
#include "tunnel/client_handler.h"
#include "tunnel/modes.h"

namespace quillnet::tunnel {

// Answers the command server's service callbacks; nothing is reloaded and no system proxy is
// offered.
class CommandServerHandler : public engine::CommandServerHandler {
 public:
  Status ServiceReload() override { return {}; }
  void PostServiceClose() override {}
  engine::SystemProxyStatus GetSystemProxyStatus() override { return {}; }
  Status SetSystemProxyEnabled(bool) override { return {}; }
};

// Starts and stops engine instances beneath the one command server of the process, and is the
// engine's log sink. Bound calls arrive on threads of their own.
class VPNService : public engine::EngineLogSink {
 public:
  struct Options {
    std::string baseDir;  // empty: the current directory
    AsnLookup lookupAsn;  // empty: the deployment's IP-information service
    TemplateSettings templateSettings = defaultTemplateSettings();
    WarpModeDeps warp = defaultWarpModeDeps();  // the Special mode's WARP service
    std::chrono::milliseconds groupClientDelay{2000};
    std::chrono::milliseconds statusClientDelay{3000};
    std::string probeCaFile;  // tests only: a CA trusted by latency probes
  };

  // Prepares "Working" and "Working/Caches", picks a free loopback port, sets the engine up and
  // starts the command server and the two monitor tasks. `store` and `events` must outlive the
  // service.
  static Result<std::unique_ptr<VPNService>> NewVPNService(catalogue::Database& store,
                                                           EventSink& events, Options options);
  ~VPNService() override;
  VPNService(const VPNService&) = delete;
  VPNService& operator=(const VPNService&) = delete;

  // Builds the document for the choice and starts an engine instance from it; "service busy"
  // while another Start, a Stop or the set-up runs.
  Status Start(int mode, bool ispBased, bool gool, const std::string& serverId, bool connect,
               const std::vector<std::string>& dnsServers);
  // Closes the running instance, if any.
  void Stop();
  bool CheckBusy();
  // Asks for a latency test of every server; the results arrive as a "ping" event.
  void ReadPing();
  // Selects a server in the Smart "selector" group.
  Status setServer(const std::string& serverId);

  // Log sink: the engine's log is dropped.
  void WriteMessage(uint8_t, std::string) override {}
  bool DisableColors() override { return false; }

  int commandPort() const { return port_; }

 private:
  VPNService(catalogue::Database& store, EventSink& events, Options options, std::string baseDir);
  Status setup();
  Status startPingReading();
  Status startTrafficReading();
  // Runs `open` after `delay` unless the service is being destroyed first.
  void startMonitor(std::chrono::milliseconds delay, Status (VPNService::*open)());

  Options options_;
  ConfigBuilder builder_;
  const std::string sharedDir_, workingDir_, cacheDir_;
  int port_ = 0;

  std::mutex mu_;  // guards busy_ and service_, never held across engine calls
  int busy_ = 0;   // set-up, Start and Stop calls in progress
  bool setupDone_ = false;
  std::shared_ptr<engine::EngineService> service_;
  // Serialises creating, starting and closing instances, so that at most one runs at a time
  // even when a Stop meets a Start.
  std::mutex lifecycleMu_;

  CommandServerHandler serverHandler_;
  std::unique_ptr<engine::CommandServer> commandServer_;
  ClientHandler clientHandler_;
  std::mutex clientsMu_;  // guards the two clients
  std::unique_ptr<engine::CommandClient> commandClient_;
  std::unique_ptr<engine::CommandClient> trafficCommandClient_;

  std::mutex monitorMu_;  // with monitorWake_, ends the monitor tasks' waits early
  std::condition_variable monitorWake_;
  bool stopping_ = false;
  std::vector<std::thread> monitors_;
};

}  // namespace quillnet::tunnel
