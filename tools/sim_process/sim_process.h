#pragma once

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillnet::tools {

// Test support shared by the simulators: runs one of our Python simulators, collects the
// "<word> <value>" lines it prints up to "ready", and ends it (SIGTERM, then waited for) when the
// object goes. `name` prefixes every error ("provider sim: …").
class SimProcess {
 public:
  static Result<SimProcess> start(std::string name, std::vector<std::string> args);
  SimProcess(SimProcess&& other) noexcept;
  SimProcess& operator=(SimProcess&&) = delete;
  ~SimProcess();

  // The value printed after `word`, or "" if it printed none.
  std::string value(std::string_view word) const;

  // POST <adminBase>/admin/<action> with a JSON body; a status other than 200 is an error.
  Status admin(const std::string& adminBase, std::string_view action, const nlohmann::json& body,
               const std::string& caFile = {}) const;
  // GET <adminBase>/admin/state, parsed.
  Result<nlohmann::json> state(const std::string& adminBase, const std::string& caFile = {}) const;

 private:
  explicit SimProcess(std::string name) : name_(std::move(name)) {}

  std::string name_;
  pid_t pid_ = -1;
  std::map<std::string, std::string, std::less<>> values_;
};

// A fresh folder under /tmp for a simulator's files, removed with the object.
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
