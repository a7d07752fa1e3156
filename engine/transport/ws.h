#pragma once

// The "ws" transport of proxy outbounds: a WebSocket client over any stream. Engine sources only.

#include <string>
#include <utility>
#include <vector>

#include "engine/proto/common.h"

namespace quillnet::engine::proxy {

struct WsOptions {
  std::string path = "/";
  // Extra request headers; a "Host" header replaces the host of the request.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads a "transport" object of type "ws": "path", "headers" (text or list of texts each).
// Early data ("max_early_data") is not carried and sets `unsupported`.
WsOptions readWsOptions(const FieldReader& transport, std::string& unsupported);

// Upgrades `inner` to a WebSocket at `host` and returns a stream of the binary messages' bytes.
awaitable<Result<StreamPtr>> wsHandshake(StreamPtr inner, const WsOptions& options,
                                         const std::string& host);

}  // namespace quillnet::engine::proxy
