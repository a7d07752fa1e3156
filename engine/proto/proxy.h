#pragma once

// The proxy protocol outbounds of provider server documents. Engine sources only.

#include <memory>
#include <string_view>

#include "engine/instance.h"

namespace quillnet::engine::proxy {

// Whether this build dials outbounds of `type` ("socks", "http", "shadowsocks", "trojan",
// "vless", "vmess").
bool isProxyType(std::string_view type);

// Builds the outbound from its options, dialing its server through `dialer`. A document that
// switches on a feature we do not carry still gives an outbound; it fails every dial with
// "unsupported …". So does one with malformed fields, with "invalid outbound: " and the place
// ("invalid outbound: server_port: value out of range").
Result<std::unique_ptr<Outbound>> makeProxyOutbound(const OutboundOptions& options, Dialer& dialer);

}  // namespace quillnet::engine::proxy
