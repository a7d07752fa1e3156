/*
 * Parses IP literals strictly and looks up host names through the system's resolver, giving asio
 * addresses in both cases. The two functions are independent and keep no state.
 */
#include "enginebridge/internal/warp/address.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace quillnet::enginebridge::warp {

namespace ip = boost::asio::ip;

std::optional<ip::address> parseIpLiteral(std::string_view text) {
  std::string s(text);
  boost::system::error_code ec;
  if (s.find(':') == std::string::npos) {
    ip::address_v4 v4 = ip::make_address_v4(s, ec);
    // The canonical dotted form is the only one taken.
    if (ec || v4.to_string() != s) return std::nullopt;
    return ip::address(v4);
  }
  // Checked before parsing because asio also takes a zone, as in "fe80::1%eth0"; the '%' ends it
  // here.
  bool plain = std::all_of(
      s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  if (!plain) return std::nullopt;
  ip::address_v6 v6 = ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  return ip::address(v6);
}

Result<std::vector<ip::address>> lookupHost(const std::string& host) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return errorf("lookup {}: {}", host, gai_strerror(rc));
  std::vector<ip::address> out;
  // Entries of other families are skipped, so a successful lookup can still give an empty list.
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      ip::address_v4::bytes_type raw;
      // Both sides are in network byte order, so the bytes are copied without swapping.
      std::memcpy(raw.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, raw.size());
      out.emplace_back(ip::address_v4(raw));
    } else if (a->ai_family == AF_INET6) {
      ip::address_v6::bytes_type raw;
      std::memcpy(raw.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, raw.size());
      out.emplace_back(ip::address_v6(raw));
    }
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace quillnet::enginebridge::warp
