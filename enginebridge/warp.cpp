/*
 * Provisions two WARP devices and turns their profile files into WireGuard outbounds as compact
 * JSON. Set-up points the registration module at one directory at a time, primary first, and asks
 * it for an identity only when it reports no existing profile. Building outbounds reads the same
 * profile files back through the reader, converts each device to settings and writes those as
 * JSON, so a directory needs its profile before its outbound can be built.
 */
#include "enginebridge/warp.h"

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/owner_only.h"

namespace quillnet::enginebridge {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr char kIdentityFileName[] = "wgcf-identity.json";
constexpr char kProfileFileName[] = "wgcf-profile.ini";

// Takes plain decimal digits only: from_chars accepts no sign, space or prefix here, and text left
// after the digits is a syntax error. "2408" gives 2408, "80x" stops at the x and fails, and "0"
// passes.
Result<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return errorf("strconv.ParseUint: parsing {:?}: invalid syntax", text);
  }
  // When the digits overflow unsigned, from_chars leaves value at 0, so the error code must be
  // tested as well; 70000 fits and is caught by the comparison.
  if (ec == std::errc::result_out_of_range || value > 65535) {
    return errorf("strconv.ParseUint: parsing {:?}: value out of range", text);
  }
  return static_cast<uint16_t>(value);
}

// A single text when there is exactly one, else an array.
OrderedJson oneOrMany(const std::vector<std::string>& items) {
  if (items.size() == 1) return items.front();
  // An empty list also lands here and becomes an empty array.
  return OrderedJson(items);
}

OrderedJson outboundJson(const std::string& tag, const std::string& detour,
                         const WireGuardSettings& s) {
  // The ordered type keeps members in the order of assignment, which fixes the text that dump()
  // produces.
  OrderedJson o;
  o["type"] = "wireguard";
  o["tag"] = tag;
  if (!detour.empty()) o["detour"] = detour;
  o["tls_fragment"] = OrderedJson::object();
  o["local_address"] = oneOrMany(s.localAddress);
  o["private_key"] = s.privateKey;
  if (!s.peers.empty()) {
    OrderedJson peers = OrderedJson::array();
    for (const WireGuardPeer& p : s.peers) {
      OrderedJson peer;
      peer["server"] = p.server;
      peer["server_port"] = p.serverPort;
      if (!p.publicKey.empty()) peer["public_key"] = p.publicKey;
      if (!p.preSharedKey.empty()) peer["pre_shared_key"] = p.preSharedKey;
      if (!p.allowedIps.empty()) peer["allowed_ips"] = oneOrMany(p.allowedIps);
      peers.push_back(std::move(peer));
    }
    o["peers"] = std::move(peers);
  }
  // The top-level server fields stay blank because each entry in peers carries its own server and
  // port.
  o["server"] = "";
  o["server_port"] = 0;
  o["peer_public_key"] = "";
  if (s.mtu != 0) o["mtu"] = s.mtu;
  return o;
}

}  // namespace

// One bad peer fails the whole conversion. A device without peers still converts, and outboundJson
// then leaves the peers member out.
Result<WireGuardSettings> convertConfig(const ws::DeviceConfig& device) {
  WireGuardSettings settings;
  for (const ws::PeerConfig& peer : device.Peers) {
    if (!peer.Endpoint) return Error("peer has no endpoint");
    const std::string& endpoint = *peer.Endpoint;
    std::string host;
    std::string_view port;
    if (!endpoint.empty() && endpoint.front() == '[') {
      // An IPv6 address in brackets: the port follows the closing bracket.
      auto close = endpoint.find("]:");
      if (close == std::string::npos) return Error("endpoint has no port");
      // For "[2001:db8::1]:2408" close is 12, so the host is the 11 characters from index 1 and
      // the port starts at index 14.
      host = endpoint.substr(1, close - 1);
      port = std::string_view(endpoint).substr(close + 2);
    } else {
      // Splitting at the first colon means IPv6 needs brackets: a bare "2001:db8::1" gives the
      // port text "db8::1", which parsePort rejects.
      auto colon = endpoint.find(':');
      if (colon == std::string::npos) return Error("endpoint has no port");
      host = endpoint.substr(0, colon);
      port = std::string_view(endpoint).substr(colon + 1);
    }
    auto number = parsePort(port);
    if (!number.ok()) return number.error();
    WireGuardPeer out{.server = host,
                      .serverPort = *number,
                      .publicKey = peer.PublicKey,
                      .preSharedKey = peer.PreSharedKey};
    for (const ws::Prefix& prefix : peer.AllowedIPs) out.allowedIps.push_back(prefix.text());
    settings.peers.push_back(std::move(out));
  }
  for (const ws::Prefix& prefix : device.Endpoint) settings.localAddress.push_back(prefix.text());
  settings.privateKey = device.SecretKey;
  settings.mtu = static_cast<uint32_t>(device.MTU);
  return settings;
}

// An empty logError is replaced by fatalLine, so setupDevice can call it unchecked. The
// checkProfile hook is set on the caller's own module.
WarpOutbounds::WarpOutbounds(warp::Module& module, ws::ProfileReader& reader,
                             WarpDirectories directories,
                             std::function<void(std::string_view)> logError)
    : module_(module),
      reader_(reader),
      directories_(std::move(directories)),
      logError_(logError ? std::move(logError)
                         : std::function<void(std::string_view)>(
                               [](std::string_view line) { fatalLine(line); })) {
  // A device whose profile the reader takes is kept, whatever its letter case or redirection.
  module_.checkProfile = &ws::checkProfile;
}

Status WarpOutbounds::setupDevice(const std::string& directory) {
  // Both paths must be set before the module is asked anything, since it still holds those of the
  // previous device.
  module_.IdentityFile = (std::filesystem::path(directory) / kIdentityFileName).string();
  module_.ProfileFile = (std::filesystem::path(directory) / kProfileFileName).string();
  // The folder holds the device's keys: its owner's alone, whatever made it.
  Status status = files::restrictToOwner(directory);
  auto exists = status.ok() ? module_.CheckProfileExists() : Result<bool>(status.error());
  if (!exists.ok()) status = exists.error();
  // An existing profile skips this call, so a provisioned device is left as it is. Any earlier
  // failure also skips it and ends in the shared error branch below.
  if (exists.ok() && !*exists) status = module_.LoadOrCreateIdentity();
  if (!status.ok()) {
    logError_("error: " + status.error().message());
    return Error("error: " + status.error().message());
  }
  return {};
}

Status WarpOutbounds::WarpSetupFree() {
  // A failing primary ends the set-up before the secondary's directory is touched.
  if (Status s = setupDevice(directories_.primary); !s.ok()) return s;
  return setupDevice(directories_.secondary);
}

Result<std::string> WarpOutbounds::WarpGetOutbounds(const std::string& tag,
                                                    const std::string& endpoint, bool chained) {
  auto read = [&](const std::string& directory) -> Result<WireGuardSettings> {
    auto config = reader_.ParseConfig(
        (std::filesystem::path(directory) / kProfileFileName).string(), endpoint);
    if (!config.ok()) return config.error();
    return convertConfig(config->Device);
  };
  OrderedJson list = OrderedJson::array();
  std::string nextTag = tag;
  if (chained) {
    // The entry with the caller's tag comes first and detours to "primary", so the primary's own
    // entry must then take that tag instead of the caller's.
    auto secondary = read(directories_.secondary);
    if (!secondary.ok()) return secondary.error();
    list.push_back(outboundJson(tag, "primary", *secondary));
    nextTag = "primary";
  }
  auto primary = read(directories_.primary);
  if (!primary.ok()) return primary.error();
  list.push_back(outboundJson(nextTag, "", *primary));
  return list.dump();
}

WarpOutbounds& processWarpOutbounds() {
  // Built on the first call, module before outbounds, because outbounds keeps a reference to it;
  // destruction runs in the reverse order.
  static warp::Module module;
  static WarpOutbounds outbounds(module, ws::processProfileReader());
  return outbounds;
}

Status WarpSetupFree() { return processWarpOutbounds().WarpSetupFree(); }

Result<std::string> WarpGetOutbounds(const std::string& tag, const std::string& endpoint,
                                     bool chained) {
  return processWarpOutbounds().WarpGetOutbounds(tag, endpoint, chained);
}

}  // namespace quillnet::enginebridge
