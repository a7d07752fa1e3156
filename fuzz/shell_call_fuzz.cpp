// Call messages from the page (and, in development builds, from a WebSocket): the reader and the
// registry's strict argument conversion must refuse malformed calls without calling anything.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.h"
#include "shell/registry.h"

using namespace quillnet;
using namespace quillnet::shell;

namespace {

const Registry& registry() {
  static const Registry r = [] {
    Registry reg;
    reg.bindFn("VPNService", "Start",
               std::function<Result<std::string>(std::uint8_t, bool, bool, std::string, bool,
                                                 std::vector<std::string>)>(
                   [](std::uint8_t, bool, bool, std::string, bool, std::vector<std::string>) {
                     return Result<std::string>(std::string());
                   }));
    reg.bindFn("Data", "SetToken",
               std::function<void(std::optional<std::string>)>([](std::optional<std::string>) {}));
    reg.bindFn("SpeedTest", "Start",
               std::function<int(int, double)>([](int, double) { return 0; }));
    reg.addObject("App");
    return reg;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = parseCall(text);
  if (!call) return 0;
  auto result = registry().call(call->object, call->method, call->args);
  (void)replyMessage(call->id, result);
  return 0;
}
