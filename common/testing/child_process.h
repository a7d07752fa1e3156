#pragma once

// Test support: a real peer (a simulator, a reference server, a system tool) run as a child
// process. On Linux it is spawned directly. A Windows test under Wine cannot run a native program
// itself (Wine starts a Linux program but can neither wait for it nor end it), so there the
// program is started by the native launcher that scripts/wine-run runs beside every Wine run
// (tests/windows/launcher.py), over loopback TCP; the test sees the same class either way.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace quillnet::testing {

struct ChildOptions {
  // argv[0] is looked up on PATH when it holds no '/'. Under Wine, an argument that is an
  // absolute Windows path (a temporary folder's file) is given to the program as its Unix path.
  std::vector<std::string> argv;
  // Where the standard output goes: read through readLine(), a log file (standard error too,
  // created or truncated), or nowhere.
  enum class Output { Lines, LogFile, Discard } output = Output::Lines;
  std::filesystem::path logFile;
  // With Lines or Discard: standard error goes to the test's own (so a failing peer's complaint
  // shows in the test log), unless this is set.
  bool quietErrors = false;
  // The program's working folder; the test's own when empty.
  std::filesystem::path workDir;
};

// How long a program is given to end after the polite request.
inline constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(2);

// One running child. Destroying it stops it. Not thread-safe: one thread drives it.
class ChildProcess {
 public:
  // Starts the program; an error says why it could not ("openssl: cannot start: ...").
  static Result<std::unique_ptr<ChildProcess>> start(ChildOptions options);
  virtual ~ChildProcess() = default;

  // The next line of standard output without its end of line, waiting at most `limit`; nothing
  // once the output ended or the wait ran out (Output::Lines only).
  virtual std::optional<std::string> readLine(std::chrono::milliseconds limit) = 0;
  // Whether the program is still running (without waiting).
  virtual bool running() = 0;
  // Waits for the program to end by itself; its exit status, or 128 + the signal that ended it.
  virtual int wait() = 0;
  // Ends the program and whatever it started (its process group): a polite request first, then,
  // after `grace`, a kill; returns once it is gone. Safe to call again.
  virtual void stop(std::chrono::milliseconds grace = kStopGrace) = 0;
};

// The path by which a program started through ChildProcess sees `path`: the path itself on
// Linux, the Unix path of a Windows path under Wine. For paths a test writes into a peer's
// configuration file.
std::string hostPath(const std::filesystem::path& path);
// The other way: the test's own path for a path that such a program printed.
std::filesystem::path localPath(const std::string& hostPath);

// Runs a program to its end with its standard output collected; its exit status, or an error
// when it could not start.
struct Finished {
  int status = 0;
  std::string output;
};
Result<Finished> runToEnd(std::vector<std::string> argv, bool quietErrors = true);

// Whether a program of that name is on the PATH that peers are started with.
bool haveProgram(const std::string& name);

}  // namespace quillnet::testing
