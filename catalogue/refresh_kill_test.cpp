// A refresh killed with SIGKILL part way must leave the previous catalogue readable and whole,
// and the next refresh must work.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "catalogue/database.h"
#include "provider/qcrypto.h"

namespace quillnet::catalogue {
namespace {

namespace fs = std::filesystem;

// Where the killed child stops: on the Nth row written to "servers", or inside the commit.
enum class Stop { Rows, Commit };

// The child's hooks; set before the child opens the store, read by the SQLite hooks.
struct ChildHooks {
  Stop stop = Stop::Rows;
  long stopAtRow = 0;
  int signalFd = -1;
  std::atomic<bool> armed{false};
  std::atomic<long> rows{0};
};
ChildHooks hooks;

// Tells the parent where the child is, then waits to be killed.
[[noreturn]] void parkForKill() {
  char byte = 'k';
  (void)!::write(hooks.signalFd, &byte, 1);
  for (;;) ::pause();
}

void onRow(void*, int op, const char*, const char* table, sqlite3_int64) {
  if (!hooks.armed || op != SQLITE_INSERT || std::strcmp(table, "servers") != 0) return;
  if (hooks.stop == Stop::Rows && ++hooks.rows == hooks.stopAtRow) parkForKill();
}

int onCommit(void*) {
  if (hooks.armed && hooks.stop == Stop::Commit) parkForKill();
  return 0;
}

int installHooks(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
  sqlite3_update_hook(db, &onRow, nullptr);
  sqlite3_commit_hook(db, &onCommit, nullptr);
  return SQLITE_OK;
}

provider::QCrypto codec() {
  return provider::QCrypto::fromHex("000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5a6a7a8a9aaab")
      .value();
}

// `count` servers named with `prefix`, each with a document big enough that a large refresh
// spills pages to the journal before it commits.
rUpdtServerList catalogueOf(const std::string& prefix, int count) {
  rUpdtServerList list;
  list.Operators = {{prefix + "-op", "Operator " + prefix}};
  list.ASNs = {{prefix + "-op", "AS" + std::to_string(count)}};
  for (int i = 0; i < count; ++i) {
    std::string id = prefix + "-" + std::to_string(i);
    list.Servers.push_back({.ID = id,
                            .Protocol = "shadowsocks",
                            .Photo = "de",
                            .Title = "Server " + id,
                            .Config = R"({"outbounds":[{"type":"direct","tag":")" + id +
                                      R"(","pad":")" + std::string(1500, 'p') + R"("}]})",
                            .Operators = {prefix + "-op"}});
  }
  return list;
}

class RefreshKillTest : public ::testing::TestWithParam<Stop> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/refresh_kill_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = (dir_ / "qn.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
  provider::QCrypto codec_ = codec();
};

TEST_P(RefreshKillTest, PreviousCatalogueSurvives) {
  const auto previous = catalogueOf("old", 30);
  {
    auto db = Database::NewDatabase(codec_, path_);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Update(previous));
  }
  auto before = Database::NewDatabase(codec_, path_).value()->GetServers().value();
  ASSERT_EQ(before.size(), 30u);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    hooks.stop = GetParam();
    hooks.stopAtRow = 1200;
    hooks.signalFd = pipeFds[1];
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&installHooks));
    auto db = Database::NewDatabase(codec_, path_);
    if (!db) ::_exit(2);
    hooks.armed = true;
    (void)(*db)->Update(catalogueOf("new", 1500));
    ::_exit(3);  // the hooks never let the refresh finish
  }
  ::close(pipeFds[1]);
  pollfd wait{.fd = pipeFds[0], .events = POLLIN};
  int ready = ::poll(&wait, 1, 120'000);
  char byte = 0;
  bool parked = ready == 1 && ::read(pipeFds[0], &byte, 1) == 1;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  ASSERT_TRUE(parked) << "the child never reached the point where it is killed (status " << status
                      << ")";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The refresh got far enough to spill written pages to the journal beside the file.
  ASSERT_TRUE(fs::exists(path_ + "-wal"));
  EXPECT_GT(fs::file_size(path_ + "-wal"), 1u << 20);

  auto db = Database::NewDatabase(codec_, path_);
  ASSERT_TRUE(db) << db.error().message();
  auto after = (*db)->GetServers();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, before);
  EXPECT_EQ((*db)->GetOperators().value(), (std::vector<Operator>{{"old-op", "Operator old"}}));
  {
    SQLite::Database raw(path_, SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("PRAGMA integrity_check").getString(), "ok");
  }
  // The next refresh replaces it as usual.
  ASSERT_TRUE((*db)->Update(catalogueOf("next", 5)));
  auto next = (*db)->GetServers().value();
  ASSERT_EQ(next.size(), 5u);
  EXPECT_EQ(next[0].ID, "next-0");
}

INSTANTIATE_TEST_SUITE_P(KilledAt, RefreshKillTest, ::testing::Values(Stop::Rows, Stop::Commit),
                         [](const auto& info) {
                           return info.param == Stop::Rows ? "WhileRowsAreWritten"
                                                           : "InsideTheCommit";
                         });

}  // namespace
}  // namespace quillnet::catalogue
