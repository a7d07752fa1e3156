#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/events.h"
#include "engine/command.h"

namespace quillnet::tunnel {

class VPNService;

// Turns the engine's status and group reports into the page's "stats", "ping" and
// "smartServerId" events, and moves Smart traffic to the fastest member. Each callback runs on
// its client's reading thread, one report at a time; WriteStatus alone touches lastTime_.
class ClientHandler : public engine::CommandClientHandler {
 public:
  // vpn and events must outlive the handler.
  ClientHandler(VPNService& vpn, EventSink& events) : vpn_(vpn), events_(events) {}

  void Connected() override {}
  void Disconnected(std::string) override {}
  void ClearLog() override {}
  void WriteLog(std::string) override {}
  void WriteStatus(const engine::StatusReport& report) override;
  void WriteGroups(const std::vector<engine::OutboundGroup>& groups) override;
  void InitializeClashMode(std::vector<std::string>, std::string) override {}
  void UpdateClashMode(std::string) override {}

 private:
  std::optional<std::chrono::steady_clock::time_point> lastTime_;
  VPNService& vpn_;
  EventSink& events_;
};

}  // namespace quillnet::tunnel
