/*
 * Builds the engine document of one start and bounds the arguments that lead to it. getConfig
 * hands the choices to buildConfig, which picks one builder by `connect` and then by mode. The
 * ping, Manual and Smart builders read the servers from the store and get a base document from
 * getBaseConfig; Manual and Smart then set where traffic ends ("final") and which outbound the
 * resolvers go through. Errors come back up the same path, and only getConfig swaps the server ids
 * in them for aliases.
 */
#include "tunnel/modes.h"

#include <algorithm>

#include "tunnel/redact.h"
#include "tunnel/warp_mode.h"

namespace quillnet::tunnel {

Status checkStartArguments(const std::string& serverId,
                           const std::vector<std::string>& dnsServers) {
  // The limits themselves are allowed: an id of 256 bytes passes, one of 257 is refused. Sizes are
  // all that is checked, so an empty id or an empty list passes.
  if (serverId.size() > kMaxServerIdBytes) {
    return errorf("server id longer than {} bytes", kMaxServerIdBytes);
  }
  if (dnsServers.size() > kMaxDnsServers) return errorf("more than {} dns servers", kMaxDnsServers);
  for (const std::string& address : dnsServers) {
    if (address.size() > kMaxDnsServerBytes) {
      return errorf("dns server longer than {} bytes", kMaxDnsServerBytes);
    }
  }
  return {};
}

// `lookupAsn` must hold a callable: smartMembers calls it without testing it first.
ConfigBuilder::ConfigBuilder(catalogue::Database& store, AsnLookup lookupAsn,
                             TemplateSettings settings, WarpModeDeps warp)
    : store_(store),
      lookupAsn_(std::move(lookupAsn)),
      settings_(std::move(settings)),
      warp_(std::move(warp)) {}

Result<std::string> ConfigBuilder::getConfig(int mode, bool ispBased, bool gool,
                                             const std::string& serverId, bool connect,
                                             const std::vector<std::string>& dnsServers) const {
  Result<std::string> document = buildConfig(mode, ispBased, gool, serverId, connect, dnsServers);
  if (document.ok()) return document;
  ServerAliases aliases;
  if (auto servers = store_.GetServers(); servers.ok()) {
    // Aliases are numbered in the order they are added, so they agree with the printed document as
    // long as serverTags lists the ids in the order of its "auto" group.
    for (std::string& id : serverTags(*servers)) aliases.add(std::move(id));
  }
  return Error(aliases.apply(document.error().message()));
}

Result<std::string> ConfigBuilder::buildConfig(int mode, bool ispBased, bool gool,
                                               const std::string& serverId, bool connect,
                                               const std::vector<std::string>& dnsServers) const {
  // Tested before the mode, so even an unknown mode gives a document here, and the server id and
  // resolvers are ignored.
  if (!connect) return getConfigPing();
  switch (mode) {
    case kManual:
      return getConfigManual(serverId, dnsServers);
    case kSmart:
      return getConfigSmart(ispBased, dnsServers);
    case kSpecial:
      return getConfigWARP(gool, dnsServers);
    default:
      return Error("unknown vpn mode");
  }
}

Result<std::string> ConfigBuilder::getConfigPing() const {
  auto servers = store_.GetServers();
  if (!servers.ok()) return servers.error();
  auto document = getBaseConfig(*servers, false, {}, settings_);
  if (!document.ok()) return document.error();
  return document->dump();
}

Result<std::string> ConfigBuilder::getConfigManual(
    const std::string& serverId, const std::vector<std::string>& dnsServers) const {
  auto servers = store_.GetServers();
  if (!servers.ok()) return servers.error();
  std::vector<ServerOutbound> outbounds = serverOutbounds(*servers);
  // All traffic goes through this one server: connecting to one that cannot carry it would
  // show "Connected" and reset every connection.
  if (std::string error = carryError(outbounds, serverId); !error.empty()) return Error(error);
  auto document = getBaseConfig(outbounds, true, dnsServers, settings_);
  if (!document.ok()) return document.error();
  // An empty server id writes neither "final" nor a detour: the engine then falls back to its
  // first outbound and the resolvers are reached directly.
  if (serverId.empty()) {
    document->at("route").erase("final");
  } else {
    (*document)["route"]["final"] = serverId;
    // The same tag as "final", so the resolvers are reached through the server that carries the
    // traffic.
    setDohDetour(*document, serverId);
  }
  return document->dump();
}

// Fails only when the ASN lookup does. A failed or empty record, a record without an operator, or
// an operator that no server lists falls back to all servers. With s1 serving op1 and s2 serving
// op1 and op2, a user of op2 gets {s2} and a user of op9 gets {s1, s2}.
Result<std::vector<std::string>> ConfigBuilder::smartMembers(
    const std::vector<catalogue::Server>& servers, bool ispBased) const {
  std::vector<std::string> members;
  if (ispBased) {
    Result<std::string> asn = lookupAsn_();
    if (!asn.ok()) return asn.error();
    auto record = store_.GetASNData(*asn);
    // The order matters: each test makes the dereference in the next one valid.
    if (record.ok() && record->has_value() && (*record)->OperatorID.has_value()) {
      const std::string& operatorId = *(*record)->OperatorID;
      for (const catalogue::Server& server : servers) {
        bool serves =
            std::any_of(server.Operators.begin(), server.Operators.end(),
                        [&](const catalogue::Operator& op) { return op.ID == operatorId; });
        if (serves) members.push_back(server.ID);
      }
    }
  }
  if (members.empty()) {
    for (const catalogue::Server& server : servers) members.push_back(server.ID);
  }
  return members;
}

Result<std::string> ConfigBuilder::getConfigSmart(
    bool ispBased, const std::vector<std::string>& dnsServers) const {
  auto servers = store_.GetServers();
  if (!servers.ok()) return servers.error();
  auto document = getBaseConfig(*servers, true, dnsServers, settings_);
  if (!document.ok()) return document.error();
  auto members = smartMembers(*servers, ispBased);
  if (!members.ok()) return members.error();

  // A copy, so that "block" joins the selector but not the latency test: members s1 and s2 give
  // the urltest [s1, s2] and the selector [s1, s2, block].
  Document selectorMembers = *members;
  selectorMembers.push_back("block");
  Document& outbounds = (*document)["outbounds"];
  outbounds.push_back({{"type", "urltest"},
                       {"tag", "smart"},
                       {"outbounds", *members},
                       {"url", settings_.probeUrl}});
  // "smart" is not among the members, so the urltest's pick does not steer traffic by itself. With
  // "block" as the default, nothing gets through until another member is selected.
  outbounds.push_back({{"type", "selector"},
                       {"tag", "selector"},
                       {"outbounds", selectorMembers},
                       {"default", "block"},
                       {"interrupt_exist_connections", true}});
  (*document)["route"]["final"] = "selector";
  // The resolvers follow the selector too, so they change over together with the traffic.
  setDohDetour(*document, "selector");
  return document->dump();
}

Result<std::string> ConfigBuilder::getConfigWARP(bool gool,
                                                 const std::vector<std::string>& dnsServers) const {
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function.
  return tunnel::getConfigWARP(gool, dnsServers, store_, lookupAsn_, settings_, warp_);
}

}  // namespace quillnet::tunnel
