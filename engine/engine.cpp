/*
 * Keeps one process-wide record of the set-up options, the command port in effect and the command
 * secret, behind a single mutex. setup fills it and the readers hand out copies, so no caller
 * holds a reference into guarded state.
 */
#include "engine/engine.h"

#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <mutex>

#include "engine/secret.h"

namespace quillnet::engine {
namespace {

struct Global {
  std::mutex mu;
  SetupOptions options;  // guarded by mu
  int boundPort = 0;     // guarded by mu
  std::array<uint8_t, kSecretSize> secret{};
  bool haveSecret = false;  // guarded by mu
};

Global& global() {
  static Global g;
  return g;
}

}  // namespace

void clearServiceError() {
  std::error_code ignored;
  std::filesystem::remove("network_extension_error", ignored);
}

Status setup(const SetupOptions& options) {
  std::error_code ec;
  // Directory creation and the checks run before the lock, so a rejected call leaves the stored
  // options as they were; directories it already made stay.
  for (const auto& dir : {options.workingPath, options.tempPath}) {
    if (dir.empty()) continue;
    std::filesystem::create_directories(dir, ec);
    if (ec) return errorf("create directory {}: {}", dir, ec.message());
  }
  if (options.urlTestConcurrency < 1) return Error("url test concurrency must be at least 1");
  if (options.commandPort < 0 || options.commandPort > 65535) return Error("invalid command port");
  Global& g = global();
  std::lock_guard lock(g.mu);
  // Later calls keep the first secret, so a copy handed out earlier still matches. The flag is set
  // after RAND_bytes succeeds, so a failed call can be retried.
  if (!g.haveSecret) {
    if (RAND_bytes(g.secret.data(), int(g.secret.size())) != 1) {
      return Error("no random source for the command secret");
    }
    g.haveSecret = true;
  }
  g.options = options;
  // This also replaces a port recorded by setBoundCommandPort.
  g.boundPort = options.commandPort;
  return Status();
}

SetupOptions currentSetup() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  return g.options;
}

int commandPort() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  return g.boundPort;
}

void setBoundCommandPort(int port) {
  Global& g = global();
  std::lock_guard lock(g.mu);
  g.boundPort = port;
}

Result<std::array<uint8_t, kSecretSize>> commandSecret() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  if (!g.haveSecret) return Error("engine is not set up");
  return g.secret;
}

}  // namespace quillnet::engine
