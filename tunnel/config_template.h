#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalogue/database.h"
#include "common/error.h"

namespace quillnet::tunnel {

// A configuration document being built; member order is kept so the written text reads in the
// order the sections were added.
using Document = nlohmann::ordered_json;

// Values of the deployment that the template writes into every document.
struct TemplateSettings {
  std::string probeUrl;       // fetched by the latency-test groups
  std::string plainResolver;  // plain DNS resolver for server host names, reached through "direct"
};

// The deployment's settings.
TemplateSettings defaultTemplateSettings();

// One stored server as the documents carry it: the first outbound of its stored document under
// the server's ID, or, when that document cannot be used, a member under the same tag that
// refuses every dial (its latency reads 0), with the reason.
struct ServerOutbound {
  std::string id;
  Document outbound;
  // Empty when usable; otherwise "unmarshal error for <id>: <cause>", "config <id> has no
  // outbounds", "config <id> has no document" or "config <id>: <what the engine refuses>".
  std::string unusable;
};

// Judges every stored server before it goes into a document, so that one bad row never stops
// the rest of the catalogue: a malformed or too deeply nested document, an empty one, no
// outbound, an outbound the engine would refuse to create (unknown type, a "wireguard" without
// its key, …), a group, a "detour" naming no outbound or a circle of detours. Rows without an ID
// are left out; they cannot carry a tag.
std::vector<ServerOutbound> serverOutbounds(const std::vector<catalogue::Server>& servers);

// The ids of serverOutbounds in the same order, without judging the documents.
std::vector<std::string> serverTags(const std::vector<catalogue::Server>& servers);

// Why a document whose traffic goes through `serverId` could not carry it: the server's own
// unusable reason, or what the engine would refuse each of its dials with ("config <id>:
// unsupported transport: quic"), along its detours. Empty when it can, or when no such server is
// stored (the engine then names the missing outbound).
std::string carryError(const std::vector<ServerOutbound>& servers, const std::string& serverId);

// The part of every engine document that is the same in all connection modes: the fixed
// outbounds, one outbound per server (serverOutbounds), the "auto" latency group, DNS and route,
// and with `capture` the TUN inbound.
Result<Document> getBaseConfig(const std::vector<catalogue::Server>& servers, bool capture,
                               const std::vector<std::string>& dnsServers,
                               const TemplateSettings& settings);
Result<Document> getBaseConfig(const std::vector<ServerOutbound>& servers, bool capture,
                               const std::vector<std::string>& dnsServers,
                               const TemplateSettings& settings);

// Sets the "detour" of every DNS server whose tag begins with "dns-cfg-".
void setDohDetour(Document& document, const std::string& detour);

// True for a dotted IPv4 or an IPv6 literal.
bool isIpLiteral(const std::string& text);

}  // namespace quillnet::tunnel
