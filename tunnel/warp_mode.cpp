/*
 * Builds the tunnel document for the mode that sends traffic through WARP. getConfigWARP reads the
 * servers, runs the injected setup, asks getWarpBase for the WARP outbounds and appends them to
 * the base document. getWarpBase collects candidate endpoints from the network's stored record or
 * from name resolution, picks one and hands it to the outbound builder. The gool value it settles
 * on travels back with the outbounds, because the DNS detour depends on it.
 */
#include "tunnel/warp_mode.h"

#include <chrono>
#include <filesystem>
#include <random>

#include "common/settings.h"
#include "enginebridge/internal/warp/address.h"
#include "enginebridge/warp.h"

namespace quillnet::tunnel {
namespace {

// The dotted IPv4 form of an address (also of an IPv4 address mapped into IPv6), or "".
std::string ipv4Form(const std::string& text) {
  auto address = enginebridge::warp::parseIpLiteral(text);
  if (!address) return "";
  if (address->is_v4()) return address->to_string();
  // make_address_v4 throws for an IPv6 address that is not mapped, so this check has to come
  // first.
  if (address->to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address->to_v6())
        .to_string();
  }
  return "";
}

Result<std::vector<std::string>> resolveAll(const std::string& host) {
  auto found = enginebridge::warp::lookupHost(host);
  if (!found.ok()) return found.error();
  std::vector<std::string> out;
  for (const auto& address : *found) out.push_back(address.to_string());
  return out;
}

}  // namespace

WarpModeDeps defaultWarpModeDeps() {
  // directories is not set here, so it keeps the relative default paths from the struct, which
  // resolve against the working directory.
  return WarpModeDeps{
      .setup = [] { return enginebridge::WarpSetupFree(); },
      .outbounds =
          [](const std::string& tag, const std::string& endpoint, bool chained) {
            return enginebridge::WarpGetOutbounds(tag, endpoint, chained);
          },
      .resolve = &resolveAll,
      .endpointHost = std::string(settings::kWarpEndpointHost),
      .nowSeconds =
          [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
          },
  };
}

Result<std::pair<std::vector<Document>, bool>> getWarpBase(bool gool, catalogue::Database& store,
                                                           const AsnLookup& lookupAsn,
                                                           const WarpModeDeps& deps) {
  bool goolInEffect = gool;
  std::vector<std::string> stored;
  // A failed lookup, a store error or a missing record is not fatal: the caller's gool stays in
  // effect and the endpoint host is resolved instead.
  if (Result<std::string> asn = lookupAsn(); asn.ok()) {
    auto record = store.GetASNData(*asn);
    if (record.ok() && record->has_value()) {
      goolInEffect = (*record)->Gool;
      std::string_view ips = (*record)->IPs;
      while (!ips.empty()) {
        auto comma = ips.find(',');
        // Skips empty pieces: "a:1,,b:2," gives "a:1" and "b:2". With no comma left, substr takes
        // the whole rest.
        if (comma != 0) stored.emplace_back(ips.substr(0, comma));
        if (comma == std::string_view::npos) break;
        ips.remove_prefix(comma + 1);
      }
    }
  }

  std::vector<std::string> candidates;
  if (stored.empty()) {
    auto addresses = deps.resolve(deps.endpointHost);
    if (!addresses.ok()) return addresses.error();
    for (const std::string& address : *addresses) {
      std::string v4 = ipv4Form(address);
      if (!v4.empty()) candidates.push_back(v4 + ":2408");
    }
  } else {
    // Stored entries are used as they stand, with their own ports.
    candidates = stored;
  }
  // The draw below needs at least one candidate, since size() - 1 would wrap around on an empty
  // list.
  if (candidates.empty()) return Error("can't find any ips");

  std::mt19937_64 generator(static_cast<uint64_t>(deps.nowSeconds()));
  const std::string& endpoint =
      candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(generator)];

  auto text = deps.outbounds("warp", endpoint, goolInEffect);
  if (!text.ok()) return text.error();
  Document list;
  try {
    list = Document::parse(*text);
  } catch (const Document::exception& e) {
    return Error(e.what());
  }
  // An object would also iterate, yielding its values, so anything but an array is refused here.
  if (!list.is_array()) return Error("warp outbounds are not a list");
  std::vector<Document> outbounds(list.begin(), list.end());
  return std::make_pair(std::move(outbounds), goolInEffect);
}

Result<std::string> getConfigWARP(bool gool, const std::vector<std::string>& dnsServers,
                                  catalogue::Database& store, const AsnLookup& lookupAsn,
                                  const TemplateSettings& settings, const WarpModeDeps& deps) {
  auto servers = store.GetServers();
  if (!servers.ok()) return servers.error();
  for (const std::string& directory : deps.directories) {
    std::error_code ignored;  // a failure shows up when the device files are written
    std::filesystem::create_directories(directory, ignored);
  }
  // Runs before getWarpBase, so a setup error is returned before any lookup or resolution.
  if (Status s = deps.setup(); !s.ok()) return s.error();
  auto base = getWarpBase(gool, store, lookupAsn, deps);
  if (!base.ok()) return base.error();
  auto document = getBaseConfig(*servers, true, dnsServers, settings);
  if (!document.ok()) return document.error();
  Document& outbounds = (*document)["outbounds"];
  for (Document& outbound : base->first) outbounds.push_back(std::move(outbound));
  (*document)["route"]["final"] = "warp";
  // With gool the builder was asked for a chained pair, so DNS leaves through "primary" instead of
  // "warp".
  setDohDetour(*document, base->second ? "primary" : "warp");
  return document->dump();
}

}  // namespace quillnet::tunnel
