// The browser transport's run loop on Windows: the token in the DPAPI vault, stopped by Ctrl+C,
// Ctrl+Break or closing the console it was started from.
#include <windows.h>

#include <cstdio>

#include "common/log.h"
#include "shell/browser.h"
#include "shell/secrets.h"

namespace quillnet::shell {
namespace {

HANDLE gStop = nullptr;

BOOL WINAPI onConsoleStop(DWORD) {
  SetEvent(gStop);
  return TRUE;
}

}  // namespace

Status runBrowser(const Options& options, std::uint16_t port) {
  if (!options.assets || !options.assets->find("index.html")) return Error("no page to serve");
  if (!options.bind) return Error("no bound objects");
  static EventHub hub;
  hub.setLogLevel(options.logLevel);
  Registry registry = *options.bind;
  auto tokenFile = defaultTokenFile();
  if (!tokenFile) return tokenFile.error();
  Secrets secrets(newDpapiBackend(*tokenFile));
  secrets.bindTo(registry);
  registry.bindFn("Shell", "ClipboardSetText", std::function<Status(std::string)>([](std::string) {
                    return Status(Error("no clipboard in the browser transport"));
                  }));

  // The program has no console of its own: started from one, it writes the address there and
  // stops on its Ctrl+C; otherwise the address is in the log and the process runs until ended.
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
  }
  gStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!gStop) return Error("browser transport: cannot make the stop event");
  SetConsoleCtrlHandler(onConsoleStop, TRUE);

  auto server = BrowserServer::start(*options.assets, registry, hub, options.logLevel, port);
  if (!server) return server.error();
  if (options.onStartup) options.onStartup(hub);
  logLine(fmt::format("browser transport: open {}", (*server)->url()));
  WaitForSingleObject(gStop, INFINITE);
  if (options.onShutdown) options.onShutdown(hub);
  (*server)->stop();
  SetConsoleCtrlHandler(onConsoleStop, FALSE);
  return {};
}

}  // namespace quillnet::shell
