/*
 * Launches a simulator as a child process and turns the lines it prints before "ready" into a
 * word-to-value map, which value and pathValue then look up. admin and state don't consult that
 * map: the caller passes the base address to them. The folder type holds a simulator's files and
 * deletes them when it is destroyed.
 */
#include "tools/sim_process/sim_process.h"

#include <chrono>
#include <filesystem>

#include "common/http_client.h"
#include "common/testing/temp_dir.h"

namespace quillnet::tools {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

}  // namespace

Result<SimProcess> SimProcess::start(std::string name, std::vector<std::string> args) {
  SimProcess sim(std::move(name));
  auto child = testing::ChildProcess::start({.argv = std::move(args)});
  if (!child) return wrapError(sim.name_, child.error());
  sim.child_ = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    // The deadline covers the whole startup, not each line: if earlier lines took 12 seconds, the
    // next read gets at most 18. Past the deadline the wait is clamped to zero instead of going
    // negative.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = sim.child_->readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return errorf("{}: did not start", sim.name_);
    if (*line == "ready") break;
    // Only the first space splits, so "ca /tmp/a b" stores "/tmp/a b" under "ca". A line without a
    // space is skipped, and a repeated word keeps its last value.
    auto space = line->find(' ');
    if (space != std::string::npos) sim.values_[line->substr(0, space)] = line->substr(space + 1);
  }
  return sim;
}

std::string SimProcess::value(std::string_view word) const {
  auto it = values_.find(word);
  return it == values_.end() ? std::string() : it->second;
}

std::string SimProcess::pathValue(std::string_view word) const {
  std::string path = value(word);
  return path.empty() ? path : testing::localPath(path).string();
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
  // With exceptions turned off, malformed JSON yields a discarded value, which becomes an error
  // here instead of a throw.
  auto j = nlohmann::json::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return errorf("{}: bad state reply", name_);
  return j;
}

Result<SimFolder> SimFolder::create(std::string_view prefix) {
  SimFolder folder;
  folder.path_ = testing::freshTempDir(std::string(prefix) + "_").string();
  return folder;
}

SimFolder::~SimFolder() {
  // A moved-from folder has an empty path, so only the last owner deletes the files.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quillnet::tools
