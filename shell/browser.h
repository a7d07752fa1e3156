#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/registry.h"
#include "shell/shell.h"

namespace quillnet::shell {

// The development browser transport: the page over HTTP and the bound objects and events over a
// WebSocket at "/ws?token=…" on 127.0.0.1. The socket is refused without the random token or
// with an Origin other than the server's own. Built into development binaries only.
class BrowserServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) and serves on a thread of its own. `assets`,
  // `registry` and `hub` must outlive the server.
  static Result<std::unique_ptr<BrowserServer>> start(const AssetTree& assets,
                                                      const Registry& registry, EventHub& hub,
                                                      LogLevel logLevel, std::uint16_t port = 0);
  ~BrowserServer();

  std::uint16_t port() const;
  const std::string& token() const;
  // The address to open in a browser, token included.
  std::string url() const;
  // Closes every connection and waits for running calls; idempotent.
  void stop();

  class Impl;

 private:
  explicit BrowserServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the application with the browser transport instead of the window: prints the address,
// then serves until SIGINT or SIGTERM. The shell's "Shell.ClipboardSetText" is refused here.
// The token is kept as the window keeps it (secret service, DPAPI).
Status runBrowser(const Options& options, std::uint16_t port = 0);

}  // namespace quillnet::shell
