#include "engine/tun.h"

namespace quillnet::engine {

// The Windows device, routes and socket binding are not written yet. Every piece refuses, so that
// a document with a TUN inbound fails to start instead of running without capture.

Result<std::unique_ptr<TunDevice>> openTun(asio::any_io_executor, const TunConfig&) {
  return Error("tun: not available in this build");
}

Result<std::unique_ptr<AutoRoute>> installAutoRoute(const TunDevice&, const TunConfig&) {
  return Error("auto route: not available in this build");
}

Status clearLeftoverRoutes() { return Error("leftover routes: not available in this build"); }

Result<std::unique_ptr<SocketProtector>> makeSocketProtector(asio::any_io_executor, bool, int) {
  return Error("socket protection: not available in this build");
}

}  // namespace quillnet::engine
