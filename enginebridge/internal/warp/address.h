#pragma once

// IP literals and host lookup, the same on every system.

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillnet::enginebridge::warp {

// An IP literal in the strict form Linux's inet_pton takes: dotted IPv4 of four decimal parts
// without leading zeros, or IPv6 without zone, brackets or port. Windows' own parser also takes
// "127.1", hexadecimal parts and a trailing port, which must not pass here.
std::optional<boost::asio::ip::address> parseIpLiteral(std::string_view text);

// The addresses the system's resolver gives for `host` (stream sockets), in its order. Errors:
// "lookup <host>: <cause>".
Result<std::vector<boost::asio::ip::address>> lookupHost(const std::string& host);

}  // namespace quillnet::enginebridge::warp
