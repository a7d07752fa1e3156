#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace quillnet {

// Where the backend's named events go (the page, through the shell's event channel). emit is
// fire-and-forget and may be called from any thread; implementations never block on the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

}  // namespace quillnet
