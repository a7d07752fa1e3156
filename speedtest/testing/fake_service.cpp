#include "speedtest/testing/fake_service.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/http_client.h"

extern char** environ;

namespace quillnet::speedtest::testing {

Result<std::unique_ptr<FakeService>> FakeService::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", QN_SOURCE_DIR "/tools/speedtest_sim/speedtest_sim.py", "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return Error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Error("cannot start the fake speed-test service");
  }
  std::unique_ptr<FakeService> service(new FakeService(pid, 0));

  std::string line;
  pollfd pfd{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10'000) > 0) {
    char buffer[64];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (line.rfind("port ", 0) != 0) return Error("the fake speed-test service did not start");
  service->port_ = std::stoi(line.substr(5));
  return service;
}

FakeService::~FakeService() {
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string FakeService::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::map<std::string, int> FakeService::hits() const {
  auto reply = http::send({.url = base() + "/stats"});
  if (!reply || reply->status != 200) return {};
  return nlohmann::json::parse(reply->body).get<std::map<std::string, int>>();
}

int FakeService::hitsEndingWith(const std::string& suffix) const {
  int total = 0;
  for (const auto& [path, count] : hits()) {
    if (path.ends_with(suffix)) total += count;
  }
  return total;
}

}  // namespace quillnet::speedtest::testing
