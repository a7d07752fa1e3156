#pragma once

#include <string>
#include <utility>
#include <vector>

#include "catalogue/database.h"
#include "common/error.h"
#include "tunnel/config_template.h"
#include "tunnel/modes.h"
#include "tunnel/warp_deps.h"

namespace quillnet::tunnel {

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
