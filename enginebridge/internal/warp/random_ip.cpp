/*
 * Picks a random IPv4 address in a CIDR range. The prefix is parsed and checked first; then, under
 * the mutex, random bytes are drawn and overlaid with the kept prefix bytes until a candidate
 * passes, so that comparing with the last result and replacing it is one step across threads.
 */
#include "enginebridge/internal/warp/random_ip.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "enginebridge/internal/warp/address.h"

namespace quillnet::enginebridge::warp {

Result<std::string> RandomIp::RandomIPFromRange(std::string_view cidr) {
  auto slash = cidr.find('/');
  boost::asio::ip::address_v4::bytes_type network{};
  int bits = -1;
  if (slash != std::string_view::npos) {
    std::string host(cidr.substr(0, slash));
    std::string_view length = cidr.substr(slash + 1);
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bits);
    auto address = parseIpLiteral(host);
    if (ec != std::errc() || end != length.data() + length.size() || length.empty() || !address ||
        !address->is_v4() || bits > 32) {
      bits = -1;
    } else {
      network = address->to_v4().to_bytes();
    }
  }
  if (bits < 0) return errorf("invalid CIDR address: {}", cidr);
  // Only whole bytes are kept, 24 bits being three; 32 would leave nothing to vary.
  if (bits % 8 != 0 || bits >= 32) {
    return errorf("unsupported prefix length {} in {}", bits, cidr);
  }
  uint8_t base[4];
  std::memcpy(base, network.data(), 4);
  size_t kept = static_cast<size_t>(bits / 8);
  for (size_t i = kept; i < 4; ++i) base[i] = 0;

  std::lock_guard lock(mutex_);
  while (true) {
    uint8_t candidate[4];
    if (Status s = random_(candidate, sizeof candidate); !s.ok()) return s.error();
    for (size_t i = 0; i < kept; ++i) candidate[i] = base[i];
    std::string text =
        fmt::format("{}.{}.{}.{}", candidate[0], candidate[1], candidate[2], candidate[3]);
    // A /24 leaves last bytes 1 to 254, less the previous one, so a usable candidate exists.
    if (std::memcmp(candidate, base, 4) == 0 || candidate[3] == 255 || text == lastRandomIP_) {
      continue;
    }
    lastRandomIP_ = text;
    return text;
  }
}

std::string RandomIp::lastRandomIP() const {
  std::lock_guard lock(mutex_);
  return lastRandomIP_;
}

RandomIp& processRandomIp() {
  static RandomIp instance;
  return instance;
}

}  // namespace quillnet::enginebridge::warp
