#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/events.h"
#include "engine/command.h"

namespace quillnet::tunnel {

class VPNService;

// Turns the engine's status and group reports into the page's "stats", "ping" and
// "smartServerId" events, and moves Smart traffic to a fast member. Each callback runs on its
// client's reading thread, one report at a time; WriteStatus alone touches lastTime_, WriteGroups
// alone current_ and random_.
class ClientHandler : public engine::CommandClientHandler {
 public:
  // vpn and events must outlive the handler; seed drives the Shuffle choice.
  ClientHandler(VPNService& vpn, EventSink& events, uint64_t seed = std::random_device{}())
      : vpn_(vpn), events_(events), random_(seed) {}

  // Shuffle: Smart picks at random among the members within the margin of the best, instead of
  // the lowest. Any thread; applies from the next group report.
  void setShuffle(bool shuffle) { shuffle_ = shuffle; }

  void Connected() override {}
  void Disconnected(std::string) override {}
  void ClearLog() override {}
  void WriteLog(std::string) override {}
  void WriteStatus(const engine::StatusReport& report) override;
  void WriteGroups(const std::vector<engine::OutboundGroup>& groups) override;
  void InitializeRouteMode(std::vector<std::string>, std::string) override {}
  void UpdateRouteMode(std::string) override {}

 private:
  std::optional<std::string> pickSmart(const engine::OutboundGroup& smart);

  std::optional<std::chrono::steady_clock::time_point> lastTime_;
  VPNService& vpn_;
  EventSink& events_;
  std::atomic<bool> shuffle_{false};
  // The member Smart runs on; kept while it stays within the margin. Forgotten when a report
  // has no "smart" group (the instance went away).
  std::optional<std::string> current_;
  std::mt19937_64 random_;
};

}  // namespace quillnet::tunnel
