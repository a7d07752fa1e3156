#include "tunnel/client_handler.h"

#include <algorithm>
#include <cstdint>

#include "tunnel/vpn_service.h"

namespace quillnet::tunnel {

void ClientHandler::WriteStatus(const engine::StatusReport& report) {
  auto now = std::chrono::steady_clock::now();
  // The first report after connecting only starts the clock.
  if (!lastTime_) {
    lastTime_ = now;
    return;
  }
  events_.emit("stats", {{"uploadSpeed", static_cast<double>(report.uplink)},
                         {"downloadSpeed", static_cast<double>(report.downlink)},
                         {"upload", static_cast<double>(report.uplinkTotal)},
                         {"download", static_cast<double>(report.downlinkTotal)}});
  lastTime_ = now;
}

std::optional<std::string> ClientHandler::pickSmart(const engine::OutboundGroup& smart) {
  // With one member there is nothing to choose: it carries the traffic, measured or not.
  if (smart.items.size() == 1) return smart.items.front().tag;
  int32_t best = 0;
  for (const engine::GroupItem& item : smart.items) {
    if (item.urlTestDelay > 0 && (best == 0 || item.urlTestDelay < best)) best = item.urlTestDelay;
  }
  if (best == 0) return std::nullopt;
  // A server is as good as the best while within the margin, so that small changes never move
  // the traffic (which closes its connections).
  const int32_t margin = std::max(best / 5, 30);
  std::vector<std::string> inside;
  for (const engine::GroupItem& item : smart.items) {
    if (item.urlTestDelay > 0 && item.urlTestDelay - best <= margin) inside.push_back(item.tag);
  }
  if (current_ && std::find(inside.begin(), inside.end(), *current_) != inside.end()) {
    return current_;
  }
  if (shuffle_) return inside[std::uniform_int_distribution<size_t>(0, inside.size() - 1)(random_)];
  // The lowest; on a tie the earlier member.
  for (const engine::GroupItem& item : smart.items) {
    if (item.urlTestDelay == best) return item.tag;
  }
  return std::nullopt;
}

void ClientHandler::WriteGroups(const std::vector<engine::OutboundGroup>& groups) {
  nlohmann::json pings = nlohmann::json::object();
  const engine::OutboundGroup* smart = nullptr;
  for (const engine::OutboundGroup& group : groups) {
    if (group.tag == "auto") {
      for (const engine::GroupItem& item : group.items) pings[item.tag] = item.urlTestDelay;
    } else if (group.tag == "smart") {
      smart = &group;
    }
  }
  events_.emit("ping", pings);
  if (!smart) {
    current_.reset();
    return;
  }
  if (auto chosen = pickSmart(*smart)) {
    current_ = *chosen;
    (void)vpn_.setServer(*chosen);
    events_.emit("smartServerId", *chosen);
  }
}

}  // namespace quillnet::tunnel
