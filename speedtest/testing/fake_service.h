#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/testing/child_process.h"

namespace quillnet::speedtest::testing {

// The fake speed-test service (tools/speedtest_sim) in a child process on a loopback port chosen
// by the kernel. Stopped when destroyed.
class FakeService {
 public:
  // `args` are the simulator's options ("--down-rate", "1000000", ...).
  static Result<std::unique_ptr<FakeService>> start(const std::vector<std::string>& args = {});

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the base address the client is given.
  std::string base() const;
  // Requests seen so far, by path.
  std::map<std::string, int> hits() const;
  // Requests seen whose path ends with `suffix`.
  int hitsEndingWith(const std::string& suffix) const;

 private:
  FakeService(std::unique_ptr<quillnet::testing::ChildProcess> child, int port)
      : child_(std::move(child)), port_(port) {}
  std::unique_ptr<quillnet::testing::ChildProcess> child_;
  int port_;
};

}  // namespace quillnet::speedtest::testing
