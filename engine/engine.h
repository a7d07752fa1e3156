#pragma once

// Process-wide set-up of the tunnel engine: file locations, the command channel and the settings
// that every instance created afterwards inherits.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace quillnet::engine {

// Removes a stale "network_extension_error" marker from the process's current directory. Never
// fails; a missing marker is fine.
void clearServiceError();

struct SetupOptions {
  std::string basePath;
  std::string workingPath;  // instances keep "cache.db" here
  std::string tempPath;
  bool useTcp = true;   // the command channel is a TCP listener on 127.0.0.1
  int commandPort = 0;  // 0: the command server picks a free port when it starts
  // Tests only: a PEM bundle trusted in addition to the system roots by latency probes.
  std::string probeCaFile;
  // Latency tests: period of the automatic tests of "urltest" groups, limit of one test and how
  // many tests of one run are in flight at once.
  std::chrono::milliseconds urlTestInterval{std::chrono::minutes(3)};
  std::chrono::milliseconds urlTestTimeout{std::chrono::seconds(5)};
  int urlTestConcurrency = 32;
};

// Records the options for every later instance and command server, creates the working and
// temporary directories and makes a fresh per-process command secret if none exists yet.
// Thread-safe; calling it again replaces the options.
Status setup(const SetupOptions& options);

// The options last given to setup (defaults before any call).
SetupOptions currentSetup();

// The command port in effect: the one given to setup, or the one the command server bound when
// setup asked for port 0.
int commandPort();

// Log levels, most severe first; an instance passes messages up to the document's "log" "level".
enum class LogLevel : uint8_t { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// Receives the engine's log lines. Called from engine threads; implementations must be
// thread-safe and must not call back into the engine.
class EngineLogSink {
 public:
  virtual ~EngineLogSink() = default;
  virtual void WriteMessage(uint8_t level, std::string message) = 0;
  virtual bool DisableColors() = 0;
};

}  // namespace quillnet::engine
