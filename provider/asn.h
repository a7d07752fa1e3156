#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quillnet::provider {

// Asks the IP-information service ("http://" + host + "/json") for the caller's network and
// returns its autonomous-system identifier: the first space-separated piece of "as", empty when
// "as" is missing. Every failure is returned unchanged. Stateless and thread-safe.
Result<std::string> getASN();
Result<std::string> getASN(std::string_view host);

}  // namespace quillnet::provider
