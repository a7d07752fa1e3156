#pragma once

// Constructors of the protocol outbounds, for the factory. Each reads the protocol's own fields
// (the transport is read already) and throws FieldError for malformed ones; a feature that is
// switched on but not carried sets `unsupported`.

#include <array>
#include <memory>

#include "engine/proto/common.h"

namespace quillnet::engine::proxy {

std::unique_ptr<Outbound> makeSocks(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                    TransportOptions t, std::string& unsupported);
std::unique_ptr<Outbound> makeHttp(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                   TransportOptions t, std::string& unsupported);
std::unique_ptr<Outbound> makeShadowsocks(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                          TransportOptions t, std::string& unsupported);
std::unique_ptr<Outbound> makeTrojan(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                     TransportOptions t, std::string& unsupported);
std::unique_ptr<Outbound> makeVless(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                    TransportOptions t, std::string& unsupported);
std::unique_ptr<Outbound> makeVmess(const OutboundOptions& o, const FieldReader& f, Dialer& d,
                                    TransportOptions t, std::string& unsupported);

// Reads a "uuid" field in its text form.
std::array<uint8_t, 16> readUuid(const FieldReader& f);

}  // namespace quillnet::engine::proxy
