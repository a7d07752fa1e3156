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

// The part of every engine document that is the same in all connection modes: the fixed
// outbounds, one outbound per server (its stored document's first outbound under the server's
// ID), the "auto" latency group, DNS and route, and with `capture` the TUN inbound.
// Errors: "unmarshal error for <id>: <cause>", "config <id> has no outbounds".
Result<Document> getBaseConfig(const std::vector<catalogue::Server>& servers, bool capture,
                               const std::vector<std::string>& dnsServers,
                               const TemplateSettings& settings);

// Sets the "detour" of every DNS server whose tag begins with "dns-cfg-".
void setDohDetour(Document& document, const std::string& detour);

// True for a dotted IPv4 or an IPv6 literal.
bool isIpLiteral(const std::string& text);

}  // namespace quillnet::tunnel
