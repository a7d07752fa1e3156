/*
 * Launches the Python simulator as a child process, learns its port from the first line it prints,
 * and reads its request counts back over HTTP.
 */
#include "speedtest/testing/fake_service.h"

#include <nlohmann/json.hpp>

#include "common/http_client.h"

namespace quillnet::speedtest::testing {

Result<std::unique_ptr<FakeService>> FakeService::start(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", QN_SOURCE_DIR "/tools/speedtest_sim/speedtest_sim.py", "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = quillnet::testing::ChildProcess::start({.argv = std::move(argv)});
  if (!child) return Error("cannot start the fake speed-test service");
  auto line = (*child)->readLine(std::chrono::seconds(10));
  // rfind with position 0 tests for a prefix only. From "port 40123", substr(5) leaves "40123".
  if (!line || line->rfind("port ", 0) != 0) {
    return Error("the fake speed-test service did not start");
  }
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<FakeService>(
      new FakeService(std::move(*child), std::stoi(line->substr(5))));
}

std::string FakeService::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::map<std::string, int> FakeService::hits() const {
  auto reply = http::send({.url = base() + "/stats"});
  // A failed query looks the same as no requests at all.
  if (!reply || reply->status != 200) return {};
  return nlohmann::json::parse(reply->body).get<std::map<std::string, int>>();
}

int FakeService::hitsEndingWith(const std::string& suffix) const {
  int total = 0;
  // Fetches fresh counts on each call.
  for (const auto& [path, count] : hits()) {
    if (path.ends_with(suffix)) total += count;
  }
  return total;
}

}  // namespace quillnet::speedtest::testing
