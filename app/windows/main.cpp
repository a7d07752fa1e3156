// The Windows program: one instance a user session, working in %LOCALAPPDATA%\Quillnet whatever
// folder a shortcut starts it in, its diagnostics in a log file there (it has no console).
#include <windows.h>

#include <cstdio>
#include <string>

#include "app/entry.h"
#include "common/log.h"
#include "engine/tun.h"
#include "shell/win32.h"
#include "shell/window_windows.h"

const quillnet::shell::AssetTree& pageAssets();

namespace {

constexpr wchar_t kTitle[] = L"Quillnet";
constexpr wchar_t kLogName[] = L"quillnet.log";

int failStart(const std::string& why) {
  MessageBoxW(nullptr, quillnet::shell::win::widen("Quillnet cannot start: " + why).c_str(), kTitle,
              MB_OK | MB_ICONERROR);
  return 1;
}

}  // namespace

int main() {
  using namespace quillnet::shell::win;
  // Before anything else: a second instance must not touch the running one's catalogue, adapter
  // or routes.
  auto instance = SingleInstance::claim();
  if (!instance) return failStart(instance.error().message());
  if (!instance->first()) return 0;

  auto folder = enterAppFolder();
  if (!folder) return failStart(folder.error().message());
  // The log never holds the token or a password: the app writes none of them anywhere.
  std::FILE* log = _wfreopen(kLogName, L"a", stderr);
  if (log) std::setvbuf(log, nullptr, _IOLBF, 4096);
  _wfreopen(kLogName, L"a", stdout);
  // A crash can leave the capture routes behind, pointing at an adapter that nobody serves. This
  // is the only instance, so whatever is left belongs to a dead one; clearing it now gives the
  // machine its network back without waiting for the next connect.
  if (quillnet::Status cleared = quillnet::engine::clearLeftoverRoutes(); !cleared.ok()) {
    quillnet::logLine("clear leftover routes: " + cleared.error().message());
  }

  int status = quillnet::app::runEntry(pageAssets());
  std::fflush(nullptr);
  // The window's own failures were shown already; others are only in the log.
  if (status != 0 && !toldUser()) {
    MessageBoxW(nullptr,
                (L"Quillnet stopped because of an error. The reason is the last line of " +
                 (*folder / kLogName).wstring() + L".")
                    .c_str(),
                kTitle, MB_OK | MB_ICONERROR);
  }
  return status;
}
