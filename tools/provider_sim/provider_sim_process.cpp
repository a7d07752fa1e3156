#include "tools/provider_sim/provider_sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/http_client.h"

extern char** environ;

namespace quillnet::tools {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

std::string afterScheme(const std::string& line, std::string_view cut) {
  std::string rest = line.substr(line.find("://") + 3);
  return rest.substr(0, rest.find(cut));
}

}  // namespace

Result<std::unique_ptr<ProviderSimProcess>> ProviderSimProcess::start(const Options& options) {
  std::unique_ptr<ProviderSimProcess> sim(new ProviderSimProcess());
  char tmpl[] = "/tmp/provider_sim_XXXXXX";
  if (!mkdtemp(tmpl)) return Error("provider sim: cannot create a folder");
  sim->folder_ = tmpl;

  std::string script = std::string(QN_SOURCE_DIR) + "/tools/provider_sim/provider_sim.py";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   script,
                                   "--port",
                                   "0",
                                   "--ipinfo-port",
                                   "0",
                                   "--ca-dir",
                                   sim->folder_,
                                   "--key-hex",
                                   options.keyHex,
                                   "--nonce-hex",
                                   options.nonceHex,
                                   "--exit-with-parent"};
  if (!options.catalogueFile.empty()) {
    args.push_back("--catalogue");
    args.push_back(options.catalogueFile);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Error("provider sim: cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int rc = posix_spawn(&sim->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    sim->pid_ = -1;
    return errorf("provider sim: cannot start python: {}", strerror(rc));
  }

  // Read the address lines until "ready".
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
      if (line.rfind("provider ", 0) == 0) sim->providerHost_ = afterScheme(line, "/");
      if (line.rfind("ipinfo ", 0) == 0) sim->ipInfoHost_ = afterScheme(line, "/");
      if (line.rfind("ca ", 0) == 0) sim->caFile_ = line.substr(3);
      if (line == "ready") ready = true;
    }
  }
  // The simulator prints nothing after "ready".
  close(out[0]);
  if (!ready) return Error("provider sim: did not start");
  return sim;
}

ProviderSimProcess::~ProviderSimProcess() {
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

Status ProviderSimProcess::admin(std::string_view action, const nlohmann::json& body) {
  auto reply = http::send({.method = "POST",
                           .url = "https://" + providerHost_ + "/admin/" + std::string(action),
                           .headers = {{"Content-Type", "application/json"}},
                           .body = body.dump(),
                           .extraCaFile = caFile_});
  if (!reply) return reply.error();
  if (reply->status != 200)
    return errorf("provider sim admin {}: status {}", action, reply->status);
  return {};
}

Result<nlohmann::json> ProviderSimProcess::state() {
  auto reply =
      http::send({.url = "https://" + providerHost_ + "/admin/state", .extraCaFile = caFile_});
  if (!reply) return reply.error();
  auto j = nlohmann::json::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return Error("provider sim: bad state reply");
  return j;
}

}  // namespace quillnet::tools
