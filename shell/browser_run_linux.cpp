// The browser transport's run loop on Linux: the token in the desktop's secret service, stopped by
// SIGINT or SIGTERM.
#include <csignal>

#include "common/log.h"
#include "shell/browser.h"
#include "shell/secrets.h"

namespace quillnet::shell {

Status runBrowser(const Options& options, std::uint16_t port) {
  if (!options.assets || !options.assets->find("index.html")) return Error("no page to serve");
  if (!options.bind) return Error("no bound objects");
  static EventHub hub;
  hub.setLogLevel(options.logLevel);
  Registry registry = *options.bind;
  Secrets secrets(newLibsecretBackend());
  secrets.bindTo(registry);
  registry.bindFn("Shell", "ClipboardSetText", std::function<Status(std::string)>([](std::string) {
                    return Status(Error("no clipboard in the browser transport"));
                  }));

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = BrowserServer::start(*options.assets, registry, hub, options.logLevel, port);
  if (!server) return server.error();
  if (options.onStartup) options.onStartup(hub);
  logLine(fmt::format("browser transport: open {}", (*server)->url()));
  int received = 0;
  sigwait(&signals, &received);
  if (options.onShutdown) options.onShutdown(hub);
  (*server)->stop();
  return {};
}

}  // namespace quillnet::shell
