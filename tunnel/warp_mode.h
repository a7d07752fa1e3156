#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/database.h"
#include "common/error.h"
#include "tunnel/config_template.h"
#include "tunnel/modes.h"

namespace quillnet::tunnel {

// What the Special mode needs from outside: WARP provisioning and outbounds, name resolution
// and the clock. Injected so tests run against fakes and loopback.
struct WarpModeDeps {
  std::function<Status()> setup;  // WarpSetupFree
  std::function<Result<std::string>(const std::string& tag, const std::string& endpoint,
                                    bool chained)>
      outbounds;  // WarpGetOutbounds
  // Every address of a host name, in the answer's order.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
  std::string endpointHost;  // resolved when the network has no stored endpoints
  std::vector<std::string> directories = {"warp-secondary", "warp-primary"};
  std::function<int64_t()> nowSeconds;  // seeds the endpoint choice
};

// The process's WARP outbounds, the system resolver, the deployment's endpoint host.
WarpModeDeps defaultWarpModeDeps();

// The WARP outbounds and the gool value in effect. Errors: setup, resolution, "can't find any
// ips", the outbound builder's error or the error of parsing its output.
Result<std::pair<std::vector<Document>, bool>> getWarpBase(bool gool, catalogue::Database& store,
                                                           const AsnLookup& lookupAsn,
                                                           const WarpModeDeps& deps);

// The Special mode's document: the base with capture, the WARP outbounds after "auto", the
// route's final "warp" and the DNS-over-HTTPS resolvers through "primary" (gool) or "warp".
Result<std::string> getConfigWARP(bool gool, const std::vector<std::string>& dnsServers,
                                  catalogue::Database& store, const AsnLookup& lookupAsn,
                                  const TemplateSettings& settings, const WarpModeDeps& deps);

}  // namespace quillnet::tunnel
