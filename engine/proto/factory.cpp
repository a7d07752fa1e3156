#include <fmt/format.h>

#include "engine/outbounds.h"
#include "engine/proto/protocols.h"
#include "engine/proto/proxy.h"

namespace quillnet::engine::proxy {

bool isProxyType(std::string_view type) {
  return type == "socks" || type == "http" || type == "shadowsocks" || type == "trojan" ||
         type == "vless" || type == "vmess";
}

Result<std::unique_ptr<Outbound>> makeProxyOutbound(const OutboundOptions& o, Dialer& dialer) {
  try {
    FieldReader f(&o.raw, "");
    std::string unsupported;
    bool transports = o.type == "trojan" || o.type == "vless" || o.type == "vmess";
    TransportOptions t = readTransport(f, unsupported, transports);
    if (o.type != "http" && !transports && t.tls) f.fail("tls", "this protocol takes no tls");
    std::unique_ptr<Outbound> out;
    if (o.type == "socks") out = makeSocks(o, f, dialer, std::move(t), unsupported);
    if (o.type == "http") out = makeHttp(o, f, dialer, std::move(t), unsupported);
    if (o.type == "shadowsocks") out = makeShadowsocks(o, f, dialer, std::move(t), unsupported);
    if (o.type == "trojan") out = makeTrojan(o, f, dialer, std::move(t), unsupported);
    if (o.type == "vless") out = makeVless(o, f, dialer, std::move(t), unsupported);
    if (o.type == "vmess") out = makeVmess(o, f, dialer, std::move(t), unsupported);
    if (!out) return errorf("unsupported outbound type: {}", o.type);
    // Never a weaker form in place of what the document asks: the whole outbound refuses.
    if (!unsupported.empty()) {
      return std::unique_ptr<Outbound>(
          std::make_unique<RefusingOutbound>(o.type, o.tag, unsupported));
    }
    return out;
  } catch (const FieldError& e) {
    // Every stored server is an outbound of every document: one malformed server makes only
    // itself unusable, so the rest of the catalogue still connects.
    return std::unique_ptr<Outbound>(std::make_unique<RefusingOutbound>(
        o.type, o.tag, fmt::format("invalid outbound: {}", e.message)));
  }
}

}  // namespace quillnet::engine::proxy
