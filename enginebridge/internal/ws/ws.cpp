/*
 * Builds a device configuration from a WireGuard profile and turns peer endpoints into numeric
 * address and port text. ParseConfig loads the INI file, follows one redirect, then fills the
 * device through ParseInterface and the peers through ParsePeers, which calls ResolveIPPAndPort
 * unless an endpoint override is given. The first error ends the read and is returned. A reader
 * carries its DNS replacement counter from one profile to the next, so earlier reads affect later
 * results.
 */
#include "enginebridge/internal/ws/ws.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "common/settings.h"
#include "enginebridge/internal/warp/address.h"
#include "enginebridge/internal/warp/dialer.h"

namespace quillnet::enginebridge::ws {
namespace {

// Indexed by replacementCounter_ % 2, so the divisor must match the number of entries.
const char* const kDnsReplacementServers[] = {"8.8.8.8", "8.8.4.4"};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An absent key gives an empty list and no error; one bad piece fails the whole key.
Result<std::vector<Prefix>> prefixes(const IniSection& section, std::string_view key) {
  std::vector<Prefix> out;
  for (const std::string& piece : section.list(key)) {
    auto prefix = parsePrefix(piece);
    if (!prefix.ok()) return prefix.error();
    out.push_back(*prefix);
  }
  return out;
}

}  // namespace

Result<std::string> parseAddress(std::string_view text) {
  auto address = warp::parseIpLiteral(text);
  if (!address) return Error("ParseAddr: invalid IP address");
  return address->to_string();
}

Result<Prefix> parsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return Error("netip.ParsePrefix: no '/'");
  auto address = parseAddress(text.substr(0, slash));
  if (!address.ok()) {
    return wrapError("netip.ParsePrefix", address.error());
  }
  std::string_view bitsText = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The canonical address text holds a colon only for IPv6, which selects the upper bound:
  // "::/129" fails against 128.
  int maxBits = address->find(':') == std::string::npos ? 32 : 128;
  // The end pointer check rejects trailing characters as in "24x", and the last test rejects
  // leading zeros as in "024" while still accepting a plain "0".
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() ||
      bits < 0 || bits > maxBits || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return Error("netip.ParsePrefix: bad bits after slash");
  }
  return Prefix{*address, bits};
}

Resolver systemResolver() {
  return [](const std::string& host) -> Result<std::string> {
    auto found = warp::lookupHost(host);
    if (!found.ok()) return found.error();
    if (found->empty()) return errorf("lookup {}: no such host", host);
    // The first IPv4 address, else the first of any family.
    for (const auto& address : *found) {
      if (address.is_v4()) return address.to_string();
    }
    return found->front().to_string();
  };
}

// The host is lowered here and ParsePeers lowers the profile's endpoint, so ResolveIPPAndPort can
// compare them exactly.
ProfileReader::ProfileReader(std::string warpEndpointHost, warp::RandomIp& randomIp,
                             Resolver resolver)
    : warpEndpointHost_(lower(std::move(warpEndpointHost))),
      randomIp_(randomIp),
      resolver_(std::move(resolver)) {}

Result<Configuration> ProfileReader::ParseConfig(const std::string& path,
                                                 const std::string& endpoint) {
  auto file = loadIni(path);
  if (!file.ok()) return file.error();
  Configuration config;
  // Only a WGConfig placed before the first section header counts. Its path is used as given, not
  // taken relative to the first file.
  if (auto other = file->defaultSection().value("WGConfig")) {
    // Redirection is followed once; the second file's own "WGConfig" is not.
    file = loadIni(*other);
    if (!file.ok()) return file.error();
  }
  // The interface is read first, so when both parts are bad its error is the one reported.
  if (Status s = ParseInterface(*file, config.Device); !s.ok()) return s.error();
  if (Status s = ParsePeers(*file, config.Device.Peers, endpoint); !s.ok()) return s.error();
  return config;
}

Status ProfileReader::ParseInterface(const IniFile& file, DeviceConfig& device) {
  auto interfaces = file.named("Interface");
  if (interfaces.size() != 1) return Error("one and only one [Interface] is expected");
  const IniSection& section = *interfaces[0];

  auto addresses = prefixes(section, "Address");
  if (!addresses.ok()) return addresses.error();
  device.Endpoint = *addresses;

  auto key = section.value("PrivateKey");
  if (!key || key->empty()) return Error("PrivateKey should not be empty");
  device.SecretKey = *key;

  device.DNS.clear();
  for (std::string piece : section.list("DNS")) {
    if (piece == "1.1.1.1") {
      piece = kDnsReplacementServers[replacementCounter_ % 2];
      ++replacementCounter_;
    }
    auto address = parseAddress(piece);
    if (!address.ok()) return address.error();
    device.DNS.push_back(*address);
  }

  // Must follow the DNS loop, because the default below depends on the counter that loop advances.
  if (section.has("MTU")) {
    auto mtu = section.integer("MTU");
    if (!mtu.ok()) return mtu.error();
    device.MTU = *mtu;
  } else {
    // The lower default applies once this reader has replaced a server in any profile, including
    // an earlier one.
    device.MTU = replacementCounter_ != 0 ? 1300 : 1420;
  }

  if (section.has("ListenPort")) {
    auto port = section.integer("ListenPort");
    if (!port.ok()) return port.error();
    device.ListenPort = *port;
  }
  return {};
}

Status ProfileReader::ParsePeers(const IniFile& file, std::vector<PeerConfig>& peers,
                                 const std::string& endpoint) {
  auto sections = file.named("Peer");
  if (sections.empty()) return Error("at least one [Peer] is expected");
  for (const IniSection* section : sections) {
    PeerConfig peer;
    auto key = section->value("PublicKey");
    if (!key || key->empty()) return Error("PublicKey should not be empty");
    peer.PublicKey = *key;
    peer.PreSharedKey = section->value("PreSharedKey").value_or(kZeroKey);
    // A peer without an Endpoint of its own gets none, even when an override is given.
    if (auto own = section->value("Endpoint")) {
      if (endpoint == "notset") {
        // Besides the WARP comparison, the lowered name is also what the resolver receives.
        auto resolved = ResolveIPPAndPort(lower(*own));
        if (!resolved.ok()) return resolved.error();
        peer.Endpoint = *resolved;
      } else {
        peer.Endpoint = endpoint;
      }
    }
    if (section->has("PersistentKeepalive")) {
      auto keepAlive = section->integer("PersistentKeepalive");
      if (!keepAlive.ok()) return keepAlive.error();
      peer.KeepAlive = *keepAlive;
    }
    auto allowed = prefixes(*section, "AllowedIPs");
    if (!allowed.ok()) return allowed.error();
    peer.AllowedIPs = *allowed;
    peers.push_back(std::move(peer));
  }
  return {};
}

// The WARP name on port 2408 gets a random address and port from the fixed tables; any other
// endpoint goes through the resolver and keeps its port. The comparison is case-sensitive, so
// callers pass lowered text.
Result<std::string> ProfileReader::ResolveIPPAndPort(const std::string& endpoint) {
  if (endpoint == warpEndpointHost_ + ":2408") {
    prng_.seed(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()));
    // The distribution includes both ends, hence the size minus one.
    int port = kWarpEndpointPorts[std::uniform_int_distribution<size_t>(
        0, std::size(kWarpEndpointPorts) - 1)(prng_)];
    const char* range = kWarpEndpointRanges[std::uniform_int_distribution<size_t>(
        0, std::size(kWarpEndpointRanges) - 1)(prng_)];
    auto address = randomIp_.RandomIPFromRange(range);
    // If no address could be drawn, control falls through and the WARP name is resolved like any
    // other host.
    if (address.ok()) return fmt::format("{}:{}", *address, port);
  }
  auto hostPort = warp::splitHostPort(endpoint);
  if (!hostPort.ok()) return hostPort.error();
  auto address = resolver_(hostPort->first);
  if (!address.ok()) return address.error();
  // An IPv6 address needs brackets to keep its colons apart from the port: 2001:db8::5 with port 7
  // becomes "[2001:db8::5]:7".
  if (address->find(':') == std::string::npos) return *address + ":" + hostPort->second;
  return "[" + *address + "]:" + hostPort->second;
}

Status checkProfile(const std::string& path) {
  // The reader holds a reference to a picker, so one must exist, but the fixed endpoint below
  // means it is not drawn from.
  static warp::RandomIp unusedPicker;
  ProfileReader reader("", unusedPicker, [](const std::string& host) -> Result<std::string> {
    return errorf("lookup {}: no lookup while checking a profile", host);
  });
  // With this override each peer's own Endpoint value is replaced unread, so a host without a port
  // does not fail the check.
  auto config = reader.ParseConfig(path, "127.0.0.1:2408");
  if (!config.ok()) return config.error();
  return {};
}

ProfileReader& processProfileReader() {
  // Built on the first call and then shared, so the replacement counter runs on across all
  // callers.
  static ProfileReader reader(std::string(settings::kWarpEndpointHost), warp::processRandomIp(),
                              systemResolver());
  return reader;
}

}  // namespace quillnet::enginebridge::ws
