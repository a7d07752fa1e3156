/*
 * Runs a program by asking a launcher over a loopback connection, one connection per child.
 * start() sends a single JSON line and waits for the answer; from then on the launcher's lines
 * carry output and the exit status, and stop() sends a request back the same way. frame() alone
 * reads the socket: it queues output and records the end, and the other methods call it until they
 * have what they need. hostPath() and localPath() translate paths between the two sides.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// <windows.h> after <winsock2.h>, which must come first.
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/testing/child_process.h"

namespace quillnet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The launcher's port and secret, which scripts/wine-run puts into the environment.
struct Launcher {
  uint16_t port = 0;
  std::string secret;
};

// An empty secret counts as missing, so start() fails with this message before it opens a socket.
Result<Launcher> launcher() {
  const char* port = std::getenv("QN_LAUNCHER_PORT");
  const char* secret = std::getenv("QN_LAUNCHER_SECRET");
  if (!port || !secret || !*secret) {
    return Error("child process: no launcher (run the test through scripts/wine-run)");
  }
  return Launcher{static_cast<uint16_t>(std::atoi(port)), secret};
}

// True for "C:\x" and "C:/x", false for "C:x" and "/tmp". The cast is needed because isalpha is
// undefined for negative char values.
bool isWindowsAbsolute(const std::string& arg) {
  return arg.size() >= 3 && std::isalpha(static_cast<unsigned char>(arg[0])) && arg[1] == ':' &&
         (arg[2] == '\\' || arg[2] == '/');
}

// Owns the socket. The child counts as ended once an exit line arrives or the connection is lost,
// and both are noticed only while frame() runs.
class LauncherChild final : public ChildProcess {
 public:
  explicit LauncherChild(SOCKET socket) : socket_(socket) {}
  ~LauncherChild() override {
    // Stopping comes before closing, since the exit status arrives over this socket. This also
    // runs when start() gives up after creating the object.
    stop(kStopGrace);
    closesocket(socket_);
  }

  // The launcher's first answer: "started <pid>" or "error <text>".
  Status awaitStart(const std::string& program) {
    auto line = frame(Clock::now() + std::chrono::seconds(30));
    if (!line) return errorf("{}: cannot start: the launcher did not answer", program);
    if (line->starts_with("error ")) return Error(line->substr(6));
    if (!line->starts_with("started ")) return errorf("{}: cannot start: bad answer", program);
    return {};
  }

  std::optional<std::string> readLine(std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    // Lines may already be queued, because running() and wait() read frames too and keep the
    // output they meet.
    if (!lines_.empty()) return take();
    while (!ended_) {
      auto line = frame(deadline);
      if (!line) return std::nullopt;
      // A frame need not be output: an exit line leaves the queue empty and ends the loop instead.
      if (lines_.size()) return take();
    }
    return lines_.empty() ? std::nullopt : std::optional(take());
  }

  bool running() override {
    // A deadline of now takes in whatever has already arrived without waiting, so an exit line
    // behind several output lines is still found.
    while (!ended_ && frame(Clock::now())) {
    }
    return !ended_;
  }

  // Output that arrives during the wait is queued and can still be read with readLine()
  // afterwards.
  int wait() override {
    while (!ended_) frame(Clock::time_point::max());
    return status_;
  }

  void stop(std::chrono::milliseconds grace) override {
    if (stopped_) return;
    stopped_ = true;
    if (!ended_) {
      // The grace is sent in milliseconds, so the default of two seconds becomes "stop 2000". The
      // wait below then lasts until the exit line arrives or the connection ends.
      std::string request = "stop " + std::to_string(grace.count()) + "\n";
      send(socket_, request.data(), static_cast<int>(request.size()), 0);
    }
    wait();
  }

 private:
  // The queue must not be empty; callers check first.
  std::string take() {
    std::string line = std::move(lines_.front());
    lines_.erase(lines_.begin());
    return line;
  }

  // Reads one frame from the launcher, waiting until `deadline`: an output line is queued, the
  // exit status ends the child. Other lines (the start answer) are returned. Nothing on timeout.
  std::optional<std::string> frame(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.starts_with("out ")) {
          // Only the four characters of "out " are cut, so "out hello" gives "hello" and a bare
          // "out " gives an empty line.
          lines_.push_back(line.substr(4));
        } else if (line.starts_with("exit ")) {
          status_ = std::atoi(line.c_str() + 5);
          ended_ = true;
        }
        // Queued and exit lines are returned as well, so that a caller can tell that something
        // arrived from a timeout.
        return line;
      }
      // Checked after the buffer, so complete lines already received are still handled once the
      // child has ended.
      if (ended_) return std::nullopt;
      long long waitMs = 0;
      if (deadline == Clock::time_point::max()) {
        // A negative timeout makes WSAPoll wait without limit, which wait() needs.
        waitMs = -1;
      } else {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A deadline already past becomes 0, not an early return, so the socket is still polled
        // once; running() depends on that.
        waitMs = std::max<long long>(0, left.count());
      }
      WSAPOLLFD pfd{socket_, POLLRDNORM, 0};
      int ready = WSAPoll(&pfd, 1, waitMs < 0 ? -1 : static_cast<int>(std::min(waitMs, 1LL << 30)));
      if (ready == 0) return std::nullopt;
      char chunk[4096];
      // A failed poll is handled like a closed connection: the child counts as ended, with status
      // 255.
      int n = ready > 0 ? recv(socket_, chunk, sizeof chunk, 0) : -1;
      if (n <= 0) {
        // The launcher went away without a status.
        ended_ = true;
        status_ = 255;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  SOCKET socket_;
  std::string buffer_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  bool stopped_ = false;
  int status_ = 255;
};

// Winsock once for the process; never cleaned up, as tests may run peers until exit.
bool startWinsock() {
  // The static is initialised by the first call only, and later calls return the same result,
  // failure included.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(ChildOptions options) {
  if (options.argv.empty()) return Error("child process: no program given");
  const std::string program = options.argv[0];
  auto where = launcher();
  if (!where) return where.error();
  if (!startWinsock()) return errorf("{}: cannot start: no Winsock", program);

  nlohmann::json argv = nlohmann::json::array();
  // Only an argument that is a path from its first character is translated; a path inside a longer
  // argument, such as a script, goes through as written.
  for (const auto& arg : options.argv) argv.push_back(isWindowsAbsolute(arg) ? hostPath(arg) : arg);
  using Output = ChildOptions::Output;
  nlohmann::json request = {
      {"secret", where->secret},
      {"argv", argv},
      {"output", options.output == Output::Lines     ? "lines"
                 : options.output == Output::LogFile ? "log"
                                                     : "discard"},
      {"log", options.logFile.empty() ? std::string() : hostPath(options.logFile)},
      {"quiet_errors", options.quietErrors},
      {"cwd", options.workDir.empty() ? std::string() : hostPath(options.workDir)}};
  // dump() writes everything on one line and escapes line breaks inside strings, so this newline
  // marks the end of the request.
  std::string line = request.dump() + "\n";

  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return errorf("{}: cannot start: no socket", program);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(where->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // Closed by hand because no LauncherChild owns the socket yet; after the next step its
    // destructor does this.
    closesocket(s);
    return errorf("{}: cannot start: the launcher cannot be reached", program);
  }
  auto child = std::make_unique<LauncherChild>(s);
  if (send(s, line.data(), static_cast<int>(line.size()), 0) != static_cast<int>(line.size())) {
    return errorf("{}: cannot start: the launcher cannot be reached", program);
  }
  if (auto started = child->awaitStart(program); !started) return started.error();
  return std::unique_ptr<ChildProcess>(std::move(child));
}

// Wine's own translations (Z:\x is /x, C:\ is the prefix's drive_c); outside Wine, none.
namespace {

// Gives null when kernel32 has no such function, as on real Windows, so callers must test the
// result before calling it.
template <typename Fn>
Fn wineFunction(const char* name) {
  return reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

}  // namespace

std::string hostPath(const std::filesystem::path& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  static const auto unixName = wineFunction<UnixName>("wine_get_unix_file_name");
  if (!unixName) return path.string();
  // A relative path is first resolved against the test's own folder, as the program may run in
  // another one.
  char* name = unixName(std::filesystem::absolute(path).c_str());
  if (!name) return path.string();
  std::string out = name;
  // Wine allocates the name on the process heap, so it is copied and then freed with HeapFree, not
  // free or delete.
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

std::filesystem::path localPath(const std::string& hostPath) {
  using DosName = wchar_t*(CDECL*)(const char*);
  static const auto dosName = wineFunction<DosName>("wine_get_dos_file_name");
  // Only a path that starts with '/' is translated; other text, such as a relative name, comes
  // back unchanged.
  if (!dosName || !hostPath.starts_with('/')) return hostPath;
  wchar_t* name = dosName(hostPath.c_str());
  if (!name) return hostPath;
  std::filesystem::path out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

}  // namespace quillnet::testing
