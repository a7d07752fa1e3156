#pragma once

#include "app/app.h"
#include "provider/data.h"
#include "shell/registry.h"
#include "speedtest/bridge.h"
#include "tunnel/vpn_service.h"

namespace quillnet::app {

// The bind list, in binding order: App (no methods), Data, VPNService, SpeedTest. The objects
// must outlive every call.
void bindObjects(shell::Registry& registry, App& app, provider::Data& data, tunnel::VPNService& vpn,
                 speedtest::SpeedTest& speedTest);

}  // namespace quillnet::app
