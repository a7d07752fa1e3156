#pragma once

// Typed options of a configuration document: "log", "dns", "inbounds", "outbounds", "route".
// Fields of protocols that are not carried yet stay available as raw JSON.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/engine.h"

namespace quillnet::engine {

struct LogOptions {
  bool disabled = false;
  LogLevel level = LogLevel::Info;
  bool timestamp = false;
};

struct DnsServerOptions {
  std::string tag;
  std::string address;  // "8.8.8.8", "https://host/dns-query", "rcode://success", …
  std::string detour;
  std::string addressResolver;
  std::string strategy;
};

struct DnsRuleOptions {
  std::vector<std::string> domain, domainSuffix, domainKeyword;
  std::string server;
};

struct DnsOptions {
  std::vector<DnsServerOptions> servers;
  std::vector<DnsRuleOptions> rules;
  std::string final;
  std::string strategy;
};

struct InboundOptions {
  std::string type;  // "tun", "socks", "mixed", "http"
  std::string tag;
  // Listen inbounds.
  std::string listen;
  uint16_t listenPort = 0;
  // TUN inbound.
  std::string interfaceName;
  std::vector<std::string> inet4Address, inet6Address;
  uint32_t mtu = 0;
  bool autoRoute = false, strictRoute = false, endpointIndependentNat = false;
  std::string stack;
  // Both.
  bool sniff = false, sniffOverrideDestination = false;
  std::string domainStrategy;
  nlohmann::json raw;
};

struct OutboundOptions {
  std::string type;
  std::string tag;
  std::string detour;  // "" when the outbound dials directly
  // Groups ("selector", "urltest").
  std::vector<std::string> outbounds;
  std::string defaultTag;  // selector "default"
  bool interruptExistConnections = false;
  std::string url;         // urltest probe; empty: the deployment probe URL
  int64_t intervalMs = 0;  // urltest "interval"; 0: the engine default
  int64_t toleranceMs = 50;
  // The whole object as written, for the protocol outbounds.
  nlohmann::json raw;
};

struct RouteRuleOptions {
  std::vector<std::string> protocol, network, inbound, domain, domainSuffix, ipCidr;
  std::vector<uint16_t> port;
  std::string outbound;
};

struct RouteOptions {
  std::vector<RouteRuleOptions> rules;
  std::string final;
  bool autoDetectInterface = false;
  std::string defaultInterface;
};

struct Options {
  LogOptions log;
  DnsOptions dns;
  std::vector<InboundOptions> inbounds;
  std::vector<OutboundOptions> outbounds;
  RouteOptions route;
};

// The outbound types an instance can be built with (protocols included even where dialing them
// is not carried yet).
bool isKnownOutboundType(std::string_view type);

// Reads a document. Errors name the place: "outbounds[3]: unknown outbound type: foo".
Result<Options> readOptions(std::string_view document);

// Milliseconds of a duration text such as "500ms", "3m" or "1h30m" (units ms, s, m, h); none
// when the text is malformed or the total exceeds `limitMs`. The empty text is 0.
std::optional<int64_t> parseDurationMs(std::string_view text, int64_t limitMs);

}  // namespace quillnet::engine
