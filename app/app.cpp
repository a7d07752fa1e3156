/*
 * Forwards each event after a single atomic load, so the null check and the call use the same
 * pointer.
 */
#include "app/app.h"

namespace quillnet::app {

void App::emit(std::string_view name, const nlohmann::json& payload) {
  if (shell::Context* ctx = ctx_.load()) ctx->emit(name, payload);
}

}  // namespace quillnet::app
