#pragma once

// Inbounds: where connections enter an instance. Engine sources only.

#include <memory>
#include <string>

#include "engine/instance.h"

namespace quillnet::engine {

class Inbound {
 public:
  virtual ~Inbound() = default;
  // Caller's thread, before the loop serves connections.
  virtual Status start() = 0;
  // Loop thread.
  virtual void close() = 0;
  virtual uint16_t port() const { return 0; }
  virtual const std::string& tag() const = 0;
};

// "socks", "http" and "mixed" (either, told apart by the first byte) listeners.
std::unique_ptr<Inbound> makeListenInbound(Instance& instance, const InboundOptions& options);
// Captures traffic from a TUN device (tun_inbound.cpp).
std::unique_ptr<Inbound> makeTunInbound(Instance& instance, const InboundOptions& options);

// Dials the routed outbound for a connection that entered through `inbound`, then relays bytes
// both ways, counting them and tracking the connection until either side ends. Loop thread.
awaitable<Result<StreamPtr>> dialRouted(Instance& instance, const std::string& inbound,
                                        const Destination& to, std::vector<std::string>& chain);
awaitable<void> relay(Instance& instance, StreamPtr client, StreamPtr remote,
                      std::vector<std::string> chain);

}  // namespace quillnet::engine
