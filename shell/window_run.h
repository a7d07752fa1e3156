#pragma once

// What both windows (Linux, Windows) do the same way around their own loops.

#include "common/error.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace quillnet::shell {

// A page with an index.html, the bound objects and a size: what a window needs to open.
Status checkWindowOptions(const Options& options);

// After the window's loop has ended (no message reaches the page any more): onShutdown, the
// transport's event listener detached, then the running calls get a few seconds to finish. A call
// that hangs (a prompt nobody answers, a stalled request) must not keep the process alive: it then
// ends at once, with status 0, as a closed window does.
void endWindowRun(const Options& options, EventHub& hub, int listener, Dispatcher& dispatcher);

}  // namespace quillnet::shell
