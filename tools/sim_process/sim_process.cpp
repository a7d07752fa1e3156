#include "tools/sim_process/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "common/http_client.h"

extern char** environ;

namespace quillnet::tools {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

}  // namespace

Result<SimProcess> SimProcess::start(std::string name, std::vector<std::string> args) {
  SimProcess sim(std::move(name));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return errorf("{}: cannot create a pipe", sim.name_);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int rc = posix_spawn(&sim.pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    sim.pid_ = -1;
    return errorf("{}: cannot start python: {}", sim.name_, strerror(rc));
  }

  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char chunk[512];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line == "ready") {
        ready = true;
        break;
      }
      auto space = line.find(' ');
      if (space != std::string::npos) sim.values_[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  // The simulators print nothing after "ready".
  close(out[0]);
  if (!ready) return errorf("{}: did not start", sim.name_);
  return sim;
}

SimProcess::SimProcess(SimProcess&& other) noexcept
    : name_(std::move(other.name_)), pid_(other.pid_), values_(std::move(other.values_)) {
  other.pid_ = -1;
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string SimProcess::value(std::string_view word) const {
  auto it = values_.find(word);
  return it == values_.end() ? std::string() : it->second;
}

Status SimProcess::admin(const std::string& adminBase, std::string_view action,
                         const nlohmann::json& body, const std::string& caFile) const {
  auto reply = http::send({.method = "POST",
                           .url = adminBase + "/admin/" + std::string(action),
                           .headers = {{"Content-Type", "application/json"}},
                           .body = body.dump(),
                           .extraCaFile = caFile});
  if (!reply) return reply.error();
  if (reply->status != 200) return errorf("{} admin {}: status {}", name_, action, reply->status);
  return {};
}

Result<nlohmann::json> SimProcess::state(const std::string& adminBase,
                                         const std::string& caFile) const {
  auto reply = http::send({.url = adminBase + "/admin/state", .extraCaFile = caFile});
  if (!reply) return reply.error();
  auto j = nlohmann::json::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return errorf("{}: bad state reply", name_);
  return j;
}

Result<SimFolder> SimFolder::create(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "_XXXXXX";
  if (!mkdtemp(pattern.data())) return errorf("{}: cannot create a folder", prefix);
  SimFolder folder;
  folder.path_ = pattern;
  return folder;
}

SimFolder::~SimFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quillnet::tools
