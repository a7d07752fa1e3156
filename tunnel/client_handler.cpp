#include "tunnel/client_handler.h"

#include <cstdint>
#include <limits>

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

void ClientHandler::WriteGroups(const std::vector<engine::OutboundGroup>& groups) {
  nlohmann::json pings = nlohmann::json::object();
  int32_t bestDelay = std::numeric_limits<int32_t>::max();
  std::optional<std::string> bestTag;
  for (const engine::OutboundGroup& group : groups) {
    for (const engine::GroupItem& item : group.items) {
      if (group.tag == "auto") {
        pings[item.tag] = item.urlTestDelay;
      } else if (group.tag == "smart" && item.urlTestDelay > 0 && item.urlTestDelay < bestDelay) {
        // Strictly lower: on a tie the earlier member keeps its place.
        bestDelay = item.urlTestDelay;
        bestTag = item.tag;
      }
    }
  }
  events_.emit("ping", pings);
  if (bestTag) {
    (void)vpn_.setServer(*bestTag);
    events_.emit("smartServerId", *bestTag);
  }
}

}  // namespace quillnet::tunnel
