/*
 * Turns the JSON text of a configuration document into an Options value, or into an error that
 * names the place at fault. readOptions measures the nesting, parses, then hands the sections to
 * the readers above it; an absent section keeps its defaults. The readers report a bad field by
 * throwing through failField, and readOptions turns the exception into a returned error, so a
 * caller gets complete options or none. Tags that refer to other entries, such as detours and
 * finals, are copied without being looked up. parseDurationMs stands apart and works on plain
 * text.
 */
#include "engine/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "engine/fields.h"

namespace quillnet::engine {
namespace {

using nlohmann::json;

// A section that holds a list of objects; a single object stands for a one-element list.
std::vector<const json*> objList(const FieldReader& parent, std::string_view key) {
  // The pointers lead into the parsed document, so they hold only while that tree lives unchanged.
  // An absent key and an empty list both give an empty vector. Whether each list element is an
  // object is not checked here.
  std::vector<const json*> out;
  const json* v = parent.find(key);
  if (!v) return out;
  if (v->is_object()) {
    // A lone object counts as element 0, so a bad field in a single "rules" object of "dns" is
    // still reported under dns.rules[0].
    out.push_back(v);
    return out;
  }
  if (!v->is_array()) failField(parent.at(key), fmt::format("expected list, got {}", jsonKind(*v)));
  for (const json& e : *v) out.push_back(&e);
  return out;
}

LogLevel readLevel(const FieldReader& o) {
  // The position in this list is cast straight to LogLevel, so the order must match the
  // enumerators, counted from 0: "error" is found at 2 and becomes the level with value 2.
  static constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warn",
                                                             "info",  "debug", "trace"};
  std::string level = o.str("level");
  // An empty level gives the same default as a document with no "log" section.
  if (level.empty()) return LogLevel::Info;
  if (level == "warning") return LogLevel::Warn;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == level) return static_cast<LogLevel>(i);
  }
  // failField leaves by exception, which is why a function that returns a value can end here.
  failField(o.at("level"), fmt::format("unknown log level: {}", level));
}

// Checks the form of the address only. Schemes are compared as written, so upper case is refused,
// and for schemes other than rcode the text after "://" is not examined.
void checkDnsAddress(const FieldReader& o, const std::string& address) {
  if (address.empty()) failField(o.at("address"), "missing address");
  auto sep = address.find("://");
  if (sep == std::string::npos) return;  // a plain resolver address
  std::string scheme = address.substr(0, sep);
  static constexpr std::array<std::string_view, 10> kSchemes = {
      "udp", "tcp", "tls", "https", "h3", "quic", "rcode", "dhcp", "local", "fakeip"};
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) {
    failField(o.at("address"), fmt::format("unknown dns server scheme: {}", scheme));
  }
  if (scheme == "rcode") {
    static constexpr std::array<std::string_view, 6> kCodes = {
        "success", "format_error", "server_failure", "name_error", "not_implemented", "refused"};
    std::string code = address.substr(sep + 3);
    if (std::find(kCodes.begin(), kCodes.end(), code) == kCodes.end()) {
      failField(o.at("address"), fmt::format("unknown rcode: {}", code));
    }
  }
}

// Servers and rules keep document order. Duplicate tags and rules naming an unknown server pass
// through, since entries are not compared with each other here.
DnsOptions readDns(const FieldReader& o) {
  DnsOptions dns;
  dns.final = o.str("final");
  dns.strategy = o.str("strategy");
  auto servers = objList(o, "servers");
  for (size_t i = 0; i < servers.size(); ++i) {
    FieldReader s(servers[i], fmt::format("dns.servers[{}]", i));
    DnsServerOptions server;
    server.tag = s.str("tag");
    server.address = s.str("address");
    checkDnsAddress(s, server.address);
    server.detour = s.str("detour");
    server.addressResolver = s.str("address_resolver");
    server.strategy = s.str("strategy");
    dns.servers.push_back(std::move(server));
  }
  auto rules = objList(o, "rules");
  for (size_t i = 0; i < rules.size(); ++i) {
    FieldReader r(rules[i], fmt::format("dns.rules[{}]", i));
    DnsRuleOptions rule;
    rule.domain = r.strList("domain");
    rule.domainSuffix = r.strList("domain_suffix");
    rule.domainKeyword = r.strList("domain_keyword");
    rule.server = r.str("server");
    dns.rules.push_back(std::move(rule));
  }
  return dns;
}

// The index serves only to build the path in error messages. A missing or unknown type is reported
// on the entry itself, a bad stack on its field.
InboundOptions readInbound(const json& value, size_t index) {
  FieldReader o(&value, fmt::format("inbounds[{}]", index));
  InboundOptions in;
  in.type = o.str("type");
  if (in.type.empty()) failField(o.path(), "missing inbound type");
  if (in.type != "tun" && in.type != "socks" && in.type != "mixed" && in.type != "http") {
    failField(o.path(), fmt::format("unknown inbound type: {}", in.type));
  }
  in.tag = o.str("tag");
  in.listen = o.str("listen");
  // The bounds given to the reader keep the narrowing cast lossless; the same holds for the MTU
  // below.
  in.listenPort = static_cast<uint16_t>(o.integer("listen_port", 0, 65535));
  in.interfaceName = o.str("interface_name");
  in.inet4Address = o.strList("inet4_address");
  in.inet6Address = o.strList("inet6_address");
  in.mtu = static_cast<uint32_t>(o.integer("mtu", 0, 65535));
  in.autoRoute = o.boolean("auto_route");
  in.strictRoute = o.boolean("strict_route");
  in.endpointIndependentNat = o.boolean("endpoint_independent_nat");
  in.stack = o.str("stack");
  if (!in.stack.empty() && in.stack != "system" && in.stack != "gvisor" && in.stack != "mixed" &&
      in.stack != "lwip") {
    failField(o.at("stack"), fmt::format("unknown stack: {}", in.stack));
  }
  in.sniff = o.boolean("sniff");
  in.sniffOverrideDestination = o.boolean("sniff_override_destination");
  in.domainStrategy = o.str("domain_strategy");
  // A full copy, so the options do not depend on the parsed tree, which dies when readOptions
  // returns.
  in.raw = value;
  return in;
}

OutboundOptions readOutbound(const json& value, size_t index) {
  FieldReader o(&value, fmt::format("outbounds[{}]", index));
  OutboundOptions out;
  out.type = o.str("type");
  if (out.type.empty()) failField(o.path(), "missing outbound type");
  if (!isKnownOutboundType(out.type)) {
    failField(o.path(), fmt::format("unknown outbound type: {}", out.type));
  }
  out.tag = o.str("tag");
  out.detour = o.str("detour");
  // Group fields are read for these two types only. On another type, a key such as "url" is
  // neither checked nor copied to a typed field and remains just in the raw object.
  if (out.type == "selector" || out.type == "urltest") {
    out.outbounds = o.strList("outbounds");
    out.defaultTag = o.str("default");
    out.interruptExistConnections = o.boolean("interrupt_exist_connections");
    out.url = o.str("url");
    out.intervalMs = o.duration("interval").count();
    // Read only when present, so that an absent tolerance keeps the default of 50 while an
    // explicit 0 stays 0.
    if (o.find("tolerance")) out.toleranceMs = o.integer("tolerance", 0, 65535);
  }
  out.raw = value;
  return out;
}

RouteOptions readRoute(const FieldReader& o) {
  RouteOptions route;
  route.final = o.str("final");
  route.autoDetectInterface = o.boolean("auto_detect_interface");
  route.defaultInterface = o.str("default_interface");
  auto rules = objList(o, "rules");
  for (size_t i = 0; i < rules.size(); ++i) {
    FieldReader r(rules[i], fmt::format("route.rules[{}]", i));
    RouteRuleOptions rule;
    rule.protocol = r.strList("protocol");
    rule.network = r.strList("network");
    rule.inbound = r.strList("inbound");
    rule.domain = r.strList("domain");
    rule.domainSuffix = r.strList("domain_suffix");
    rule.ipCidr = r.strList("ip_cidr");
    if (const json* ports = r.find("port")) {
      // Shared by both forms, a single port and a list. The range is tested on the 64-bit value
      // before narrowing, because 65536 cast to 16 bits would become port 0. A fraction such as
      // 80.0 is refused as well, as it is not stored as an integer.
      auto add = [&](const json& p) {
        if (!p.is_number_integer() || p.get<int64_t>() < 0 || p.get<int64_t>() > 65535) {
          failField(r.at("port"), "expected port number");
        }
        rule.port.push_back(static_cast<uint16_t>(p.get<int64_t>()));
      };
      if (ports->is_array()) {
        for (const json& p : *ports) add(p);
      } else {
        add(*ports);
      }
    }
    rule.outbound = r.str("outbound");
    // A rule must name its outbound; an absent match list, by contrast, is accepted and stays
    // empty.
    if (rule.outbound.empty()) failField(r.path(), "missing outbound");
    route.rules.push_back(std::move(rule));
  }
  return route;
}

}  // namespace

bool isKnownOutboundType(std::string_view type) {
  static constexpr std::array<std::string_view, 18> kTypes = {
      "direct",   "block",       "dns",   "selector",  "urltest", "socks",
      "http",     "shadowsocks", "vmess", "trojan",    "vless",   "wireguard",
      "hysteria", "hysteria2",   "tuic",  "shadowtls", "ssh",     "tor"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

std::optional<int64_t> parseDurationMs(std::string_view text, int64_t limitMs) {
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // Each part must start with a digit, which refuses signs and spaces. At most nine digits keeps
    // stoll within range, and even 999999999h is about 3.6e15 ms, well inside 64 bits.
    if (start == i || i - start > 9) return std::nullopt;
    int64_t n = std::stoll(std::string(text.substr(start, i - start)));
    size_t unitStart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    // All letters up to the next digit form the unit, so "5ms" is not taken as minutes. A number
    // without a unit, as in "10", leaves this empty and is refused below.
    std::string_view unit = text.substr(unitStart, i - unitStart);
    int64_t scale = unit == "ms"  ? 1
                    : unit == "s" ? 1000
                    : unit == "m" ? 60'000
                    : unit == "h" ? 3'600'000
                                  : -1;
    if (scale < 0) return std::nullopt;
    // Parts add up in whatever order they come: "1h30m" gives 3,600,000 + 1,800,000 = 5,400,000.
    // Testing the limit after each part stops the sum from growing with the length of the text.
    total += n * scale;
    if (total > limitMs) return std::nullopt;
  }
  return total;
}

Result<Options> readOptions(std::string_view document) {
  // Deeply nested input would otherwise exhaust the stack of the recursive parser.
  int depth = 0, maxDepth = 0;
  // Brackets inside strings do not nest, so strings are tracked, along with backslashes: the quote
  // in \" must not end the string.
  bool inString = false, escaped = false;
  for (char c : document) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      maxDepth = std::max(maxDepth, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  // Depth 64 is still accepted and 65 is refused. This has to come before the parse it protects.
  if (maxDepth > 64) return Error("document nested too deeply");

  json root;
  try {
    root = json::parse(document);
  } catch (const json::exception& e) {
    return errorf("invalid json: {}", e.what());
  }
  try {
    FieldReader top(&root, "");
    if (!root.is_object()) return Error("expected object");
    Options options;
    if (const json* log = top.find("log")) {
      FieldReader o(log, "log");
      options.log.disabled = o.boolean("disabled");
      options.log.level = readLevel(o);
      options.log.timestamp = o.boolean("timestamp");
    }
    if (const json* dns = top.find("dns")) options.dns = readDns(FieldReader(dns, "dns"));
    auto inbounds = objList(top, "inbounds");
    for (size_t i = 0; i < inbounds.size(); ++i) {
      options.inbounds.push_back(readInbound(*inbounds[i], i));
    }
    auto outbounds = objList(top, "outbounds");
    for (size_t i = 0; i < outbounds.size(); ++i) {
      options.outbounds.push_back(readOutbound(*outbounds[i], i));
    }
    if (const json* route = top.find("route"))
      options.route = readRoute(FieldReader(route, "route"));
    return options;
  } catch (const FieldError& e) {
    // The message already carries the field's path, so it is passed on unchanged.
    return Error(e.message);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace quillnet::engine
