#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/events.h"
#include "shell/shell.h"

namespace quillnet::provider {
class Data;
}

namespace quillnet::app {

// The application lifecycle object. Its context is the shell's event channel, set once at
// start-up; every backend event goes through it. emit may be called from any thread; events
// before start-up have no page to reach and are dropped.
class App : public EventSink {
 public:
  // Lifecycle callbacks, on the shell's main thread.
  void startup(shell::Context& ctx) { ctx_.store(&ctx); }
  void domReady(shell::Context&) {}
  // The window always closes when the user closes it.
  bool beforeClose(shell::Context&) { return false; }
  // Nothing is stopped on the way out: a running engine instance ends with the process.
  void shutdown(shell::Context&) {}

  void emit(std::string_view name, const nlohmann::json& payload) override;

  shell::Context* ctx() const { return ctx_.load(); }

 private:
  std::atomic<shell::Context*> ctx_{nullptr};
};

// The process-wide references, set once during entry and never changed: the App first, the
// provider client as soon as it exists. Null before that.
App* appRef();
provider::Data* dataRef();

}  // namespace quillnet::app
