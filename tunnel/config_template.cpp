#include "tunnel/config_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/log.h"
#include "common/outside_json.h"
#include "common/settings.h"
#include "engine/service.h"
#include "enginebridge/internal/warp/address.h"

namespace quillnet::tunnel {
namespace {

// Parsed only when capture is on. lockdownPlan later reads "interface_name" out of the finished
// document, so the name has to pass its interface check of at most 15 characters; "quillnet-tun"
// has 12.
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

// The outbound named here must stay one of the tags that getBaseConfig pushes itself.
constexpr std::string_view kDnsRouteRule = R"({"protocol": "dns", "outbound": "dns-out"})";

// Parsing runs with exceptions off, so bad text comes back as a discarded value and is turned into
// an Error here instead of being thrown.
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
  return enginebridge::warp::parseIpLiteral(text).has_value();
}

namespace {

// Serves two checks that must agree: a server may not take one of these ids, and a detour naming
// one of them counts as found although no stored server has it.
bool isFixedTag(const std::string& tag) {
  return tag == "block" || tag == "direct" || tag == "dns-out";
}

// Whether a stored server gets a member: rows without an id, or whose id is a tag of the
// document's own, cannot carry one.
bool takesTag(const std::string& id, std::unordered_set<std::string>& seen) {
  // The insert comes last, so only ids that pass the other tests are remembered. For duplicates
  // the first row wins. serverTags calls this too, which keeps its list equal to the ids of
  // serverOutbounds.
  return !id.empty() && !isFixedTag(id) && seen.insert(id).second;
}

// The first outbound of a stored document under the server's ID, or why there is none.
Result<Document> firstOutbound(const catalogue::Server& server) {
  if (server.Config.empty()) return errorf("config {} has no document", server.ID);
  auto stored = json::parseOutside<Document>(server.Config);
  if (!stored.ok())
    return errorf("unmarshal error for {}: {}", server.ID, stored.error().message());
  if (!stored->is_object()) {
    return errorf("unmarshal error for {}: document is not an object", server.ID);
  }
  auto found = stored->find("outbounds");
  if (found == stored->end() || found->is_null()) {
    return errorf("config {} has no outbounds", server.ID);
  }
  // A one-element list may be written as the element itself.
  Document list = found->is_array() ? *found : Document::array({*found});
  if (list.empty()) return errorf("config {} has no outbounds", server.ID);
  if (!list.front().is_object()) {
    return errorf("unmarshal error for {}: outbound is not an object", server.ID);
  }
  Document outbound = std::move(list.front());
  // Replaces whatever tag the stored document used, because group member lists and other servers'
  // detours refer to a server by its ID.
  outbound["tag"] = server.ID;
  // Fetched as a Document first, since asking value() for a string would throw when "type" is a
  // number or an object.
  std::string type = outbound.value("type", Document()).is_string()
                         ? outbound["type"].get<std::string>()
                         : std::string();
  // A group's members live in the stored document, not in ours.
  if (type == "selector" || type == "urltest") {
    return errorf("config {}: a group cannot stand for a server", server.ID);
  }
  // Only this outbound's own text is passed in. Whether its detour leads anywhere needs the whole
  // list, so serverOutbounds checks that afterwards.
  if (std::string refused = engine::outboundCreationError(outbound.dump()); !refused.empty()) {
    return errorf("config {}: {}", server.ID, refused);
  }
  return outbound;
}

// An absent or non-text detour gives an empty string. It also works on the null Document of a row
// that failed to load, where find() returns end().
std::string detourOf(const Document& outbound) {
  auto it = outbound.find("detour");
  return it != outbound.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Works in passes over one list: load each row, check that detours exist, look for circles, and
// only then replace the unusable entries.
std::vector<ServerOutbound> serverOutbounds(const std::vector<catalogue::Server>& servers) {
  std::vector<ServerOutbound> out;
  out.reserve(servers.size());
  std::unordered_map<std::string, size_t> byId;
  std::unordered_set<std::string> seen;
  for (const catalogue::Server& server : servers) {
    if (!takesTag(server.ID, seen)) {
      logLine("server left out: its id cannot be a tag");
      continue;
    }
    // The index is noted before the push, which holds because both branches below push exactly one
    // entry.
    byId.emplace(server.ID, out.size());
    Result<Document> outbound = firstOutbound(server);
    if (outbound.ok()) {
      out.push_back({server.ID, std::move(*outbound), {}});
    } else {
      out.push_back({server.ID, {}, outbound.error().message()});
    }
  }
  // Needs the completed index, since a detour may name a row that comes later in the catalogue.
  // Rows that already have a reason keep it.
  for (ServerOutbound& entry : out) {
    std::string detour = entry.unusable.empty() ? detourOf(entry.outbound) : std::string();
    if (!detour.empty() && !isFixedTag(detour) && !byId.contains(detour)) {
      entry.unusable = fmt::format("config {}: detour not found: {}", entry.id, detour);
    }
  }
  // A server whose detours lead back to itself can never dial; one that merely leads into such a
  // circle reaches a refusing member, which ends its chain.
  for (ServerOutbound& entry : out) {
    if (!entry.unusable.empty()) continue;
    std::string at = detourOf(entry.outbound);
    // The step limit stops a walk that enters a circle not containing this entry. A circle through
    // all n servers returns to its start by the n-th comparison: with a -> b -> a, the walk from a
    // compares b, then a.
    for (size_t steps = 0; steps < out.size() && byId.contains(at); ++steps) {
      if (at == entry.id) {
        entry.unusable = fmt::format("config {}: circular detour", entry.id);
        break;
      }
      at = detourOf(out[byId.at(at)].outbound);
    }
  }
  // Replacement waits until all circles are judged. If circle-a were swapped for a block outbound
  // as soon as it was found, its detour would be gone and circle-b would look usable.
  for (ServerOutbound& entry : out) {
    if (entry.unusable.empty()) continue;
    logLine("unusable server document: " + entry.unusable);
    entry.outbound = {{"type", "block"}, {"tag", entry.id}};
  }
  return out;
}

std::vector<std::string> serverTags(const std::vector<catalogue::Server>& servers) {
  std::vector<std::string> tags;
  std::unordered_set<std::string> seen;
  for (const catalogue::Server& server : servers) {
    if (takesTag(server.ID, seen)) tags.push_back(server.ID);
  }
  return tags;
}

std::string carryError(const std::vector<ServerOutbound>& servers, const std::string& serverId) {
  std::string at = serverId;
  // Detours cannot circle (serverOutbounds breaks circles), so the walk ends within the list.
  for (size_t steps = 0; steps <= servers.size(); ++steps) {
    // A walk also ends here with no error when the detour is empty or names "direct", as neither
    // is an id in the list.
    auto entry = std::find_if(servers.begin(), servers.end(),
                              [&](const ServerOutbound& s) { return s.id == at; });
    if (entry == servers.end()) return {};
    if (!entry->unusable.empty()) return entry->unusable;
    // Creation was judged earlier; this asks about dialling. The reason names the hop that
    // refuses, which may be a detour of the requested server.
    if (std::string refused = engine::outboundRefusal(entry->outbound.dump()); !refused.empty()) {
      return fmt::format("config {}: {}", entry->id, refused);
    }
    at = detourOf(entry->outbound);
  }
  return {};
}

Result<Document> getBaseConfig(const std::vector<catalogue::Server>& servers, bool capture,
                               const std::vector<std::string>& dnsServers,
                               const TemplateSettings& settings) {
  return getBaseConfig(serverOutbounds(servers), capture, dnsServers, settings);
}

Result<Document> getBaseConfig(const std::vector<ServerOutbound>& servers, bool capture,
                               const std::vector<std::string>& dnsServers,
                               const TemplateSettings& settings) {
  Document outbounds = Document::array();
  outbounds.push_back({{"type", "block"}, {"tag", "block"}});
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back({{"type", "dns"}, {"tag", "dns-out"}});

  Document members = Document::array();
  std::vector<std::string> domains;
  std::unordered_set<std::string> seenDomains;
  for (const ServerOutbound& server : servers) {
    // Unusable servers are listed as well, so the group has the same members as the server list.
    members.push_back(server.id);
    outbounds.push_back(server.outbound);
    if (!server.unusable.empty()) continue;

    std::string address = serverAddress(server.outbound);
    if (address.empty()) {
      logLine("no remote address");
      continue;
    }
    logLine("remote address " + address);
    // Each host name is kept once, in first-seen order. Literals need no lookup and so no DNS
    // rule.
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
  // Added in both variants, so the rule below has its target even without capture. Server names
  // are looked up here because the DoH entries may be sent through a server, whose own name would
  // then have to be known already.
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
  // Traffic that no rule matches is refused unless the caller puts another outbound here.
  route["final"] = "block";
  route["auto_detect_interface"] = true;
  document["route"] = route;
  return document;
}

void setDohDetour(Document& document, const std::string& detour) {
  for (Document& server : document["dns"]["servers"]) {
    // Only the "dns-cfg-" entries change; "dns-direct" must keep its direct path to look up server
    // names.
    if (server.value("tag", "").rfind("dns-cfg-", 0) == 0) server["detour"] = detour;
  }
}

}  // namespace quillnet::tunnel
