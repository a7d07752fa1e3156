#include "common/testing/child_process.h"

namespace quillnet::testing {

Result<Finished> runToEnd(std::vector<std::string> argv, bool quietErrors) {
  auto child = ChildProcess::start({.argv = std::move(argv), .quietErrors = quietErrors});
  if (!child) return child.error();
  Finished finished;
  // A program that runs to its end is bounded by the test's own time limit.
  while (auto line = (*child)->readLine(std::chrono::hours(1))) finished.output += *line + "\n";
  finished.status = (*child)->wait();
  return finished;
}

bool haveProgram(const std::string& name) {
  auto found = runToEnd({"sh", "-c", "command -v \"$1\"", "sh", name});
  return found && found->status == 0;
}

}  // namespace quillnet::testing
