#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
#include "tunnel/lockdown.h"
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
    LockdownStarter beginLockdown = tunnel::beginLockdown;  // the platform's block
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
  // while another Start, a Stop or the set-up runs. A Stop that arrives before the instance is
  // up wins: the Start fails with "start overtaken by stop" and leaves nothing running.
  // With strict set, a Start with `connect` holds the lockdown (also when it fails) from the
  // moment its document is built; a Start without `connect` ends it.
  Status Start(int mode, bool ispBased, bool gool, const std::string& serverId, bool connect,
               const std::vector<std::string>& dnsServers);
  // Closes the running instance, if any. A held lockdown stays.
  void Stop();
  // The page's two switches, applied from the next Start: Shuffle for the Smart choice, and
  // strict for lockdown; strict false ends a held lockdown at once.
  void SetOptions(bool shuffle, bool strict);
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
  // The network lookup of the document builders. While a lockdown is held the lookup cannot
  // leave the machine, so the last answer found stands.
  Result<std::string> lookupNetwork();
  // Holds the lockdown with `plan`, or changes what it lets out, when strict is set.
  Status holdLockdown(const LockdownPlan& plan);
  void endLockdown();
  // Runs `open` after `delay` unless the service is being destroyed first.
  void startMonitor(std::chrono::milliseconds delay, Status (VPNService::*open)());

  Options options_;
  ConfigBuilder builder_;
  const std::string sharedDir_, workingDir_, cacheDir_;
  int port_ = 0;

  std::mutex mu_;       // guards busy_ and service_, never held across engine calls
  int busy_ = 0;        // set-up, Start and Stop calls in progress
  uint64_t stops_ = 0;  // Stop calls so far; a Start that sees it change was overtaken
  bool setupDone_ = false;
  std::shared_ptr<engine::EngineService> service_;
  // Serialises creating, starting and closing instances, so that at most one runs at a time
  // even when a Stop meets a Start.
  std::mutex lifecycleMu_;

  std::mutex lockdownMu_;  // guards the three below; held across the platform's block calls
  bool strict_ = false;
  std::unique_ptr<Lockdown> lockdown_;  // none while no lockdown is held
  std::optional<std::string> lastNetwork_;

  // The Shuffle switch as last set; it shapes Smart's choice only with ISP-based selection.
  std::atomic<bool> shuffle_{false};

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
