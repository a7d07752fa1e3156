#include "common/testing/child_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/temp_dir.h"

namespace quillnet::testing {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> startOk(ChildOptions options) {
  auto child = ChildProcess::start(std::move(options));
  EXPECT_TRUE(child.ok()) << child.error().message();
  return child ? std::move(*child) : nullptr;
}

TEST(ChildProcessTest, LinesThenExitStatus) {
  auto child = startOk({.argv = {"sh", "-c", "echo first; printf 'second\\r\\nthird'; exit 3"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->readLine(10s), "first");
  EXPECT_EQ(child->readLine(10s), "second");
  // A last line without its end of line is still a line.
  EXPECT_EQ(child->readLine(10s), "third");
  EXPECT_EQ(child->readLine(10s), std::nullopt);
  EXPECT_EQ(child->wait(), 3);
  EXPECT_FALSE(child->running());
}

TEST(ChildProcessTest, ReadLineGivesUpAtItsLimit) {
  auto child = startOk({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->readLine(50ms), std::nullopt);
  EXPECT_TRUE(child->running());
}

TEST(ChildProcessTest, StopEndsTheWholeGroup) {
  auto dir = freshTempDir("qn_child_");
  auto marker = dir / "survivor";
  // The program starts a grandchild that would leave a mark after a second, then waits for it;
  // it ignores the polite request, so only the kill after the grace ends it.
  std::string script = "trap '' TERM; (sleep 1; touch \"$1\") & echo up; wait";
  auto child = startOk({.argv = {"sh", "-c", script, "sh", marker.string()}});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->readLine(10s), "up");
  auto before = std::chrono::steady_clock::now();
  child->stop(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->wait(), 128 + 9);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the grandchild outlived stop()";
  child->stop();  // again: nothing to do
  std::filesystem::remove_all(dir);
}

TEST(ChildProcessTest, PoliteStopIsTheTermSignal) {
  auto child = startOk({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  child->stop();
  EXPECT_EQ(child->wait(), 128 + 15);
}

TEST(ChildProcessTest, LogFileTakesBothStreamsAndPathsAreTheHostsOwn) {
  auto dir = freshTempDir("qn_child_");
  auto log = dir / "peer.log";
  auto copy = dir / "copy.txt";
  std::ofstream(dir / "in.txt") << "payload";
  // The program sees the test's folder under the path hostPath() gives (a Unix path under Wine).
  auto child = startOk(
      {.argv = {"sh", "-c", "echo out; echo err >&2; cp in.txt \"$1\"", "sh", copy.string()},
       .output = ChildOptions::Output::LogFile,
       .logFile = log,
       .workDir = dir});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 0);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(text.str(), "out\nerr\n");
  std::stringstream copied;
  copied << std::ifstream(copy).rdbuf();
  EXPECT_EQ(copied.str(), "payload");
  auto seen = runToEnd({"sh", "-c", "cat \"$1\"/in.txt", "sh", hostPath(dir)});
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(seen->output, "payload\n");
  std::filesystem::remove_all(dir);
}

TEST(ChildProcessTest, MissingProgram) {
  auto child = ChildProcess::start({.argv = {"qn-no-such-program"}});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), "qn-no-such-program: cannot start: No such file or directory");
  EXPECT_FALSE(haveProgram("qn-no-such-program"));
  EXPECT_TRUE(haveProgram("sh"));
}

}  // namespace
}  // namespace quillnet::testing
