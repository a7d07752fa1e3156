/*
 * Spawns a program in its own process group and drives it through its process id and, for line
 * output, the read end of a pipe. start() sets up the redirections and hands both to a PosixChild.
 * readLine() polls the pipe and cuts its bytes into lines, while running(), wait() and stop() all
 * learn of the end through reap(), which stores the exit status once.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/testing/child_process.h"

// POSIX leaves this declaration to the program; passing it on gives the child the test's
// environment.
extern char** environ;

namespace quillnet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// An exit code passes unchanged and a signal is added to 128, so SIGKILL (9) gives 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 255;
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int out) : pid_(pid), out_(out) {}
  ~PosixChild() override {
    stop(kStopGrace);
    if (out_ >= 0) close(out_);
  }

  std::optional<std::string> readLine(std::chrono::milliseconds limit) override {
    auto deadline = Clock::now() + limit;
    for (;;) {
      // Buffered lines come before any look at the clock or pipe: after a read of "a\nb\n", the
      // next call returns "b" at once.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (out_ < 0) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, {});
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      // A signal only restarts the loop, and the time left is computed anew, so the limit does not
      // stretch.
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that every writer has closed the pipe, including programs the child started.
      // The next round hands out what remains in the buffer.
      if (n <= 0) {
        close(out_);
        out_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  bool running() override { return !status_ && !reap(WNOHANG); }

  // Reads no output, so a child that writes more than the pipe holds must be drained through
  // readLine() first.
  int wait() override {
    while (!status_) reap(0);
    return *status_;
  }

  void stop(std::chrono::milliseconds grace) override {
    if (stopped_) return;
    stopped_ = true;
    if (!status_) {
      // A negative id signals the whole group; start() made the child its leader, so the group id
      // equals pid_.
      kill(-pid_, SIGTERM);
      auto deadline = Clock::now() + grace;
      while (!reap(WNOHANG) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // The group outlives its leader only while a member lives, so its id names no one else.
    kill(-pid_, SIGKILL);
    wait();
  }

 private:
  // Collects the exit status if the program has ended; true once it has.
  bool reap(int flags) {
    // A collected child must not be waited for again: the call would fail and replace the real
    // status with 255.
    if (status_) return true;
    int raw = 0;
    pid_t got = waitpid(pid_, &raw, flags);
    if (got == pid_) {
      status_ = statusOf(raw);
    } else if (got < 0 && errno != EINTR) {
      // Nothing is left to wait for, so a status is set to let the loop in wait() end. An
      // interrupted call sets none and is retried.
      status_ = 255;
    }
    return status_.has_value();
  }

  pid_t pid_;
  int out_;
  std::string buffer_;
  std::optional<int> status_;
  bool stopped_ = false;
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(ChildOptions options) {
  if (options.argv.empty()) return Error("child process: no program given");
  const std::string& program = options.argv[0];
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnActions spawn;
  int out[2] = {-1, -1};
  using Output = ChildOptions::Output;
  if (options.output == Output::Lines) {
    // Close-on-exec keeps the pipe's own descriptors out of the program; the copy made by dup2
    // stays open as its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) return errorf("{}: cannot create a pipe", program);
    posix_spawn_file_actions_adddup2(&spawn.actions, out[1], STDOUT_FILENO);
  } else if (options.output == Output::LogFile) {
    posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, options.logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions run in the order added, so standard output must already be the log when it is
    // copied.
    posix_spawn_file_actions_adddup2(&spawn.actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.quietErrors && options.output != Output::LogFile) {
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.workDir.empty()) {
    // Added after the log file is opened, so a relative log path counts from the test's folder,
    // not from workDir.
    posix_spawn_file_actions_addchdir_np(&spawn.actions, options.workDir.c_str());
  }
  // A group of its own, so that stop() reaches what the program starts in turn.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &spawn.actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // The parent's write end has to close, or readLine() would never see the end of the output.
  if (out[1] >= 0) close(out[1]);
  // The error number is returned, not put in errno. No PosixChild owns the read end yet, so it is
  // closed here.
  if (rc != 0) {
    if (out[0] >= 0) close(out[0]);
    return errorf("{}: cannot start: {}", program, strerror(rc));
  }
  return std::unique_ptr<ChildProcess>(new PosixChild(pid, out[0]));
}

std::string hostPath(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path localPath(const std::string& hostPath) { return hostPath; }

}  // namespace quillnet::testing
