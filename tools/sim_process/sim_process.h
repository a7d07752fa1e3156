#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/testing/child_process.h"

namespace quillnet::tools {

// Test support shared by the simulators: runs one of our Python simulators, collects the
// "<word> <value>" lines it prints up to "ready", and ends it (SIGTERM, then waited for) when the
// object goes. `name` prefixes every error ("provider sim: …").
class SimProcess {
 public:
  static Result<SimProcess> start(std::string name, std::vector<std::string> args);
  SimProcess(SimProcess&&) noexcept = default;
  SimProcess& operator=(SimProcess&&) = delete;

  // The value printed after `word`, or "" if it printed none.
  std::string value(std::string_view word) const;
  // A value that is a path the simulator printed, as the test names it (under Wine the
  // simulator's Unix path is not the test's own).
  std::string pathValue(std::string_view word) const;

  // POST <adminBase>/admin/<action> with a JSON body; a status other than 200 is an error.
  Status admin(const std::string& adminBase, std::string_view action, const nlohmann::json& body,
               const std::string& caFile = {}) const;
  // GET <adminBase>/admin/state, parsed.
  Result<nlohmann::json> state(const std::string& adminBase, const std::string& caFile = {}) const;

 private:
  explicit SimProcess(std::string name) : name_(std::move(name)) {}

  std::string name_;
  std::unique_ptr<testing::ChildProcess> child_;
  std::map<std::string, std::string, std::less<>> values_;
};

// A fresh folder under the temporary folder for a simulator's files, removed with the object.
class SimFolder {
 public:
  static Result<SimFolder> create(std::string_view prefix);
  SimFolder(SimFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  SimFolder& operator=(SimFolder&&) = delete;
  ~SimFolder();
  const std::string& path() const { return path_; }

 private:
  SimFolder() = default;
  std::string path_;
};

}  // namespace quillnet::tools
