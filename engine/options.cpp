#include "engine/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace quillnet::engine {
namespace {

using nlohmann::json;

// Carries a reader error out of the nested helpers; never leaves this file.
struct ReadError {
  std::string message;
};

[[noreturn]] void fail(std::string_view where, std::string_view what) {
  throw ReadError{where.empty() ? std::string(what) : fmt::format("{}: {}", where, what)};
}

std::string_view jsonKind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::discarded:
      return "discarded";
    default:
      return "number";
  }
}

// One object being read, with the path used in error texts.
class Obj {
 public:
  Obj(const json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value_.is_object() && !value_.is_null()) {
      fail(path_, fmt::format("expected object, got {}", jsonKind(value_)));
    }
  }

  const json* find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string at(std::string_view key) const { return fmt::format("{}.{}", path_, key); }

  std::string str(std::string_view key) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) fail(at(key), fmt::format("expected string, got {}", jsonKind(*v)));
    return v->get<std::string>();
  }
  bool boolean(std::string_view key) const {
    const json* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) fail(at(key), fmt::format("expected bool, got {}", jsonKind(*v)));
    return v->get<bool>();
  }
  int64_t integer(std::string_view key, int64_t min, int64_t max, int64_t fallback = 0) const {
    const json* v = find(key);
    if (!v) return fallback;
    if (!v->is_number_integer()) {
      fail(at(key), fmt::format("expected integer, got {}", jsonKind(*v)));
    }
    // Unsigned values above int64 range read as out of range, not as negatives.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(max)) {
      fail(at(key), "value out of range");
    }
    int64_t n = v->get<int64_t>();
    if (n < min || n > max) fail(at(key), "value out of range");
    return n;
  }
  // A list of texts; a single text stands for a one-element list.
  std::vector<std::string> strList(std::string_view key) const {
    const json* v = find(key);
    std::vector<std::string> out;
    if (!v) return out;
    if (v->is_string()) {
      out.push_back(v->get<std::string>());
      return out;
    }
    if (!v->is_array()) fail(at(key), fmt::format("expected string list, got {}", jsonKind(*v)));
    for (size_t i = 0; i < v->size(); ++i) {
      const json& e = (*v)[i];
      if (!e.is_string()) {
        fail(fmt::format("{}[{}]", at(key), i),
             fmt::format("expected string, got {}", jsonKind(e)));
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // Durations are texts such as "3m", "500ms", "1h30m"; result in milliseconds.
  int64_t duration(std::string_view key) const {
    std::string text = str(key);
    std::optional<int64_t> ms = parseDurationMs(text, int64_t(1) << 40);
    if (!ms) fail(at(key), fmt::format("invalid duration: {}", text));
    return *ms;
  }

  const json& value() const { return value_; }
  const std::string& path() const { return path_; }

 private:
  const json& value_;
  std::string path_;
};

// A section that holds a list of objects; a single object stands for a one-element list.
std::vector<const json*> objList(const Obj& parent, std::string_view key) {
  std::vector<const json*> out;
  const json* v = parent.find(key);
  if (!v) return out;
  if (v->is_object()) {
    out.push_back(v);
    return out;
  }
  if (!v->is_array()) fail(parent.at(key), fmt::format("expected list, got {}", jsonKind(*v)));
  for (const json& e : *v) out.push_back(&e);
  return out;
}

LogLevel readLevel(const Obj& o) {
  static constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warn",
                                                             "info",  "debug", "trace"};
  std::string level = o.str("level");
  if (level.empty()) return LogLevel::Info;
  if (level == "warning") return LogLevel::Warn;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == level) return static_cast<LogLevel>(i);
  }
  fail(o.at("level"), fmt::format("unknown log level: {}", level));
}

void checkDnsAddress(const Obj& o, const std::string& address) {
  if (address.empty()) fail(o.at("address"), "missing address");
  auto sep = address.find("://");
  if (sep == std::string::npos) return;  // a plain resolver address
  std::string scheme = address.substr(0, sep);
  static constexpr std::array<std::string_view, 10> kSchemes = {
      "udp", "tcp", "tls", "https", "h3", "quic", "rcode", "dhcp", "local", "fakeip"};
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) {
    fail(o.at("address"), fmt::format("unknown dns server scheme: {}", scheme));
  }
  if (scheme == "rcode") {
    static constexpr std::array<std::string_view, 6> kCodes = {
        "success", "format_error", "server_failure", "name_error", "not_implemented", "refused"};
    std::string code = address.substr(sep + 3);
    if (std::find(kCodes.begin(), kCodes.end(), code) == kCodes.end()) {
      fail(o.at("address"), fmt::format("unknown rcode: {}", code));
    }
  }
}

DnsOptions readDns(const Obj& o) {
  DnsOptions dns;
  dns.final = o.str("final");
  dns.strategy = o.str("strategy");
  auto servers = objList(o, "servers");
  for (size_t i = 0; i < servers.size(); ++i) {
    Obj s(*servers[i], fmt::format("dns.servers[{}]", i));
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
    Obj r(*rules[i], fmt::format("dns.rules[{}]", i));
    DnsRuleOptions rule;
    rule.domain = r.strList("domain");
    rule.domainSuffix = r.strList("domain_suffix");
    rule.domainKeyword = r.strList("domain_keyword");
    rule.server = r.str("server");
    dns.rules.push_back(std::move(rule));
  }
  return dns;
}

InboundOptions readInbound(const json& value, size_t index) {
  Obj o(value, fmt::format("inbounds[{}]", index));
  InboundOptions in;
  in.type = o.str("type");
  if (in.type.empty()) fail(o.path(), "missing inbound type");
  if (in.type != "tun" && in.type != "socks" && in.type != "mixed" && in.type != "http") {
    fail(o.path(), fmt::format("unknown inbound type: {}", in.type));
  }
  in.tag = o.str("tag");
  in.listen = o.str("listen");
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
    fail(o.at("stack"), fmt::format("unknown stack: {}", in.stack));
  }
  in.sniff = o.boolean("sniff");
  in.sniffOverrideDestination = o.boolean("sniff_override_destination");
  in.domainStrategy = o.str("domain_strategy");
  in.raw = value;
  return in;
}

OutboundOptions readOutbound(const json& value, size_t index) {
  Obj o(value, fmt::format("outbounds[{}]", index));
  OutboundOptions out;
  out.type = o.str("type");
  if (out.type.empty()) fail(o.path(), "missing outbound type");
  if (!isKnownOutboundType(out.type)) {
    fail(o.path(), fmt::format("unknown outbound type: {}", out.type));
  }
  out.tag = o.str("tag");
  out.detour = o.str("detour");
  if (out.type == "selector" || out.type == "urltest") {
    out.outbounds = o.strList("outbounds");
    out.defaultTag = o.str("default");
    out.interruptExistConnections = o.boolean("interrupt_exist_connections");
    out.url = o.str("url");
    out.intervalMs = o.duration("interval");
    if (o.find("tolerance")) out.toleranceMs = o.integer("tolerance", 0, 65535);
  }
  out.raw = value;
  return out;
}

RouteOptions readRoute(const Obj& o) {
  RouteOptions route;
  route.final = o.str("final");
  route.autoDetectInterface = o.boolean("auto_detect_interface");
  route.defaultInterface = o.str("default_interface");
  auto rules = objList(o, "rules");
  for (size_t i = 0; i < rules.size(); ++i) {
    Obj r(*rules[i], fmt::format("route.rules[{}]", i));
    RouteRuleOptions rule;
    rule.protocol = r.strList("protocol");
    rule.network = r.strList("network");
    rule.inbound = r.strList("inbound");
    rule.domain = r.strList("domain");
    rule.domainSuffix = r.strList("domain_suffix");
    rule.ipCidr = r.strList("ip_cidr");
    if (const json* ports = r.find("port")) {
      auto add = [&](const json& p) {
        if (!p.is_number_integer() || p.get<int64_t>() < 0 || p.get<int64_t>() > 65535) {
          fail(r.at("port"), "expected port number");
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
    if (rule.outbound.empty()) fail(r.path(), "missing outbound");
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
    if (start == i || i - start > 9) return std::nullopt;
    int64_t n = std::stoll(std::string(text.substr(start, i - start)));
    size_t unitStart = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view unit = text.substr(unitStart, i - unitStart);
    int64_t scale = unit == "ms"  ? 1
                    : unit == "s" ? 1000
                    : unit == "m" ? 60'000
                    : unit == "h" ? 3'600'000
                                  : -1;
    if (scale < 0) return std::nullopt;
    total += n * scale;
    if (total > limitMs) return std::nullopt;
  }
  return total;
}

Result<Options> readOptions(std::string_view document) {
  // Deeply nested input would otherwise exhaust the stack of the recursive parser.
  int depth = 0, maxDepth = 0;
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
  if (maxDepth > 64) return Error("document nested too deeply");

  json root;
  try {
    root = json::parse(document);
  } catch (const json::exception& e) {
    return errorf("invalid json: {}", e.what());
  }
  try {
    Obj top(root, "");
    if (!root.is_object()) return Error("expected object");
    Options options;
    if (const json* log = top.find("log")) {
      Obj o(*log, "log");
      options.log.disabled = o.boolean("disabled");
      options.log.level = readLevel(o);
      options.log.timestamp = o.boolean("timestamp");
    }
    if (const json* dns = top.find("dns")) options.dns = readDns(Obj(*dns, "dns"));
    auto inbounds = objList(top, "inbounds");
    for (size_t i = 0; i < inbounds.size(); ++i) {
      options.inbounds.push_back(readInbound(*inbounds[i], i));
    }
    auto outbounds = objList(top, "outbounds");
    for (size_t i = 0; i < outbounds.size(); ++i) {
      options.outbounds.push_back(readOutbound(*outbounds[i], i));
    }
    if (const json* route = top.find("route")) options.route = readRoute(Obj(*route, "route"));
    return options;
  } catch (const ReadError& e) {
    return Error(e.message);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace quillnet::engine
