/*
 * Checks a window's options before it opens and winds down its calls after its loop ends. The
 * wind-down either returns with no call left running or ends the process itself.
 */
#include "shell/window_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quillnet::shell {

Status checkWindowOptions(const Options& o) {
  if (!o.assets || !o.assets->find("index.html")) return Error("no page to serve");
  if (!o.bind) return Error("no bound objects");
  if (o.width <= 0 || o.height <= 0) return Error("invalid window size");
  return {};
}

void endWindowRun(const Options& options, EventHub& hub, int listener, Dispatcher& dispatcher) {
  if (options.onShutdown) options.onShutdown(hub);
  hub.detach(listener);
  if (!dispatcher.waitFor(std::chrono::seconds(5))) {
    shellLog(options.logLevel, LogLevel::Error, "calls still running at close; leaving them");
    // _Exit runs no destructors that a hanging call could collide with, but it may also skip
    // flushing, so buffered output is written first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace quillnet::shell
