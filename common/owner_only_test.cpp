#include "common/owner_only.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>

namespace quillnet::files {
namespace {

namespace fs = std::filesystem;

class OwnerOnlyTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(base_); }

  void write(const fs::path& path) { std::ofstream(path) << "x"; }
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  fs::path base_ = quillnet::testing::freshTempDir("qn-owner-only-");
};

TEST_F(OwnerOnlyTest, WhatTheProcessCreatesIsTheOwnersAlone) {
  mode_t previous = ::umask(022);
  createOwnerOnly();
  write(base_ / "file");
  fs::create_directory(base_ / "folder");
  ::umask(previous);
  EXPECT_EQ(modeOf(base_ / "file"), 0600u);
  EXPECT_EQ(modeOf(base_ / "folder"), 0700u);
}

// An install made before the rule: its files and folders are tightened, the directory it runs in
// and everything that is not the app's stay as they are.
TEST_F(OwnerOnlyTest, AnExistingInstallIsTightened) {
  mode_t previous = ::umask(022);
  fs::permissions(base_, fs::perms(0755));
  for (const char* name : {"qn.db", "qn.db-wal", "qn.db-shm", "other.txt"}) write(base_ / name);
  fs::create_directories(base_ / "Working" / "Caches");
  write(base_ / "Working" / "cache.db");
  fs::create_directories(base_ / "warp-primary");
  write(base_ / "warp-primary" / "wgcf-profile.ini");
  // A link inside the app's folder to a file outside it: the target is not the app's.
  fs::create_symlink(base_ / "other.txt", base_ / "Working" / "link");
  ::umask(previous);

  ASSERT_TRUE(restrictAppFiles(base_).ok());
  for (const char* name :
       {"qn.db", "qn.db-wal", "qn.db-shm", "Working/cache.db", "warp-primary/wgcf-profile.ini"}) {
    EXPECT_EQ(modeOf(base_ / name), 0600u) << name;
  }
  for (const char* name : {"Working", "Working/Caches", "warp-primary"}) {
    EXPECT_EQ(modeOf(base_ / name), 0700u) << name;
  }
  EXPECT_EQ(modeOf(base_), 0755u);
  EXPECT_EQ(modeOf(base_ / "other.txt"), 0644u);
  // Missing paths (no "warp-secondary" yet) are fine.
  EXPECT_FALSE(fs::exists(base_ / "warp-secondary"));
}

}  // namespace
}  // namespace quillnet::files
#endif
