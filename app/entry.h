#pragma once

#include <functional>

#include "app/app.h"
#include "shell/assets.h"
#include "shell/registry.h"

namespace quillnet::app {

// Extra bound objects beside the four of the product; only test binaries pass them.
using ExtraBindings = std::function<void(shell::Registry&, App&)>;

// The process entry: creates App, Data, VPNService and SpeedTest in that order, binds them and
// runs the shell until the window closes. Returns the process exit status: 0 after a normal
// close, 1 after a fatal error, which is written as one dated line on standard error (no window
// is shown when the backend fails to start).
int runEntry(const shell::AssetTree& page, const ExtraBindings& extra = {});

}  // namespace quillnet::app
