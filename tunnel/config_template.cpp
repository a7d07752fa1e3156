#include "tunnel/config_template.h"

#include <arpa/inet.h>

#include <unordered_set>

#include "common/log.h"
#include "common/settings.h"

namespace quillnet::tunnel {
namespace {

constexpr std::string_view kTunInbound = R"({
  "type": "tun",
  "tag": "tun-in",
  "interface_name": "quillnet-tun",
  "inet4_address": "172.19.0.1/28",
  "mtu": 9000,
  "auto_route": true,
  "strict_route": true,
  "endpoint_independent_nat": true,
  "stack": "mixed",
  "sniff": true,
  "sniff_override_destination": false,
  "domain_strategy": ""
})";

constexpr std::string_view kDnsRouteRule = R"({"protocol": "dns", "outbound": "dns-out"})";

Result<Document> parseFixed(std::string_view text) {
  Document parsed = Document::parse(text, nullptr, false);
  if (parsed.is_discarded()) return Error("invalid fixed document text");
  return parsed;
}

// The remote address of an outbound: the top-level "server" of its JSON form, if a text.
std::string serverAddress(const Document& outbound) {
  auto it = outbound.find("server");
  if (it == outbound.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

TemplateSettings defaultTemplateSettings() {
  return {.probeUrl = std::string(settings::kProbeUrl),
          .plainResolver = std::string(settings::kPlainResolver)};
}

bool isIpLiteral(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

Result<Document> getBaseConfig(const std::vector<catalogue::Server>& servers, bool capture,
                               const std::vector<std::string>& dnsServers,
                               const TemplateSettings& settings) {
  Document outbounds = Document::array();
  outbounds.push_back({{"type", "block"}, {"tag", "block"}});
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back({{"type", "dns"}, {"tag", "dns-out"}});

  Document members = Document::array();
  std::vector<std::string> domains;
  std::unordered_set<std::string> seenDomains;
  for (const catalogue::Server& server : servers) {
    Document stored;
    try {
      stored = Document::parse(server.Config);
    } catch (const nlohmann::json::exception& e) {
      return errorf("unmarshal error for {}: {}", server.ID, e.what());
    }
    if (!stored.is_object()) {
      return errorf("unmarshal error for {}: document is not an object", server.ID);
    }
    auto found = stored.find("outbounds");
    if (found == stored.end() || found->is_null()) {
      return errorf("config {} has no outbounds", server.ID);
    }
    // A one-element list may be written as the element itself.
    Document list = found->is_array() ? *found : Document::array({*found});
    if (list.empty()) return errorf("config {} has no outbounds", server.ID);
    if (!list.front().is_object()) {
      return errorf("unmarshal error for {}: outbound is not an object", server.ID);
    }
    Document outbound = list.front();
    outbound["tag"] = server.ID;
    members.push_back(server.ID);
    outbounds.push_back(outbound);

    std::string address = serverAddress(outbound);
    if (address.empty()) {
      logLine("no remote address");
      continue;
    }
    logLine("remote address " + address);
    if (!isIpLiteral(address) && seenDomains.insert(address).second) domains.push_back(address);
  }

  outbounds.push_back(
      {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", members}, {"url", settings.probeUrl}});

  Document document;
  document["log"] = {{"level", "trace"}};

  Document dnsList = Document::array();
  if (capture) {
    for (const std::string& address : dnsServers) {
      dnsList.push_back(
          {{"tag", "dns-cfg-doh-" + address}, {"address", "https://" + address + "/dns-query"}});
    }
    dnsList.push_back({{"tag", "dns-block"}, {"address", "rcode://success"}});
  }
  dnsList.push_back(
      {{"tag", "dns-direct"}, {"address", settings.plainResolver}, {"detour", "direct"}});
  document["dns"] = {{"servers", dnsList}};
  if (!domains.empty()) {
    Document rule = {{"domain", domains}, {"server", "dns-direct"}};
    logLine("dns rule: " + rule.dump());
    document["dns"]["rules"] = Document::array({rule});
  }

  if (capture) {
    Result<Document> tun = parseFixed(kTunInbound);
    if (!tun.ok()) return tun.error();
    document["inbounds"] = Document::array({*tun});
  }
  document["outbounds"] = outbounds;

  Document route;
  if (capture) {
    Result<Document> rule = parseFixed(kDnsRouteRule);
    if (!rule.ok()) return rule.error();
    route["rules"] = Document::array({*rule});
  }
  route["final"] = "block";
  route["auto_detect_interface"] = true;
  document["route"] = route;
  return document;
}

void setDohDetour(Document& document, const std::string& detour) {
  for (Document& server : document["dns"]["servers"]) {
    if (server.value("tag", "").rfind("dns-cfg-", 0) == 0) server["detour"] = detour;
  }
}

}  // namespace quillnet::tunnel
