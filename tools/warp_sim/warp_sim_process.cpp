#include "tools/warp_sim/warp_sim_process.h"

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

Result<std::unique_ptr<WarpSimProcess>> WarpSimProcess::start(const Options& options) {
  std::unique_ptr<WarpSimProcess> sim(new WarpSimProcess());
  char tmpl[] = "/tmp/warp_sim_XXXXXX";
  if (!mkdtemp(tmpl)) return Error("warp sim: cannot create a folder");
  sim->folder_ = tmpl;

  std::vector<std::string> args = {
      "/usr/bin/python3",  std::string(QN_SOURCE_DIR) + "/tools/warp_sim/warp_sim.py",
      "--api-host",        options.apiHost,
      "--ca-dir",          sim->folder_ + "/ca",
      "--exit-with-parent"};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Error("warp sim: cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int rc = posix_spawn(&sim->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    sim->pid_ = -1;
    return errorf("warp sim: cannot start python: {}", strerror(rc));
  }

  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
      if (line.rfind("api ", 0) == 0)
        sim->apiPort_ = static_cast<uint16_t>(std::stoi(line.substr(4)));
      if (line.rfind("admin ", 0) == 0) sim->adminBase_ = line.substr(6);
      if (line.rfind("ca ", 0) == 0) sim->caFile_ = line.substr(3);
      if (line == "ready") ready = true;
    }
  }
  close(out[0]);
  if (!ready) return Error("warp sim: did not start");
  return sim;
}

WarpSimProcess::~WarpSimProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

Status WarpSimProcess::admin(std::string_view action, const nlohmann::json& body) {
  auto reply = http::send({.method = "POST",
                           .url = adminBase_ + "/admin/" + std::string(action),
                           .headers = {{"Content-Type", "application/json"}},
                           .body = body.dump()});
  if (!reply) return reply.error();
  if (reply->status != 200) return errorf("warp sim admin {}: status {}", action, reply->status);
  return {};
}

Result<nlohmann::json> WarpSimProcess::state() {
  auto reply = http::send({.url = adminBase_ + "/admin/state"});
  if (!reply) return reply.error();
  auto j = nlohmann::json::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return Error("warp sim: bad state reply");
  return j;
}

}  // namespace quillnet::tools
