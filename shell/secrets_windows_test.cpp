// The DPAPI vault under Wine or Windows: each test in a folder of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>

#include "shell/secrets.h"

namespace quillnet::shell {
namespace {

// Gives each test a path of its own, made from the process id and the test name, so parallel runs
// do not collide. The "Quillnet" folder is not created here, so the first store has to make it.
class DpapiVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qn-vault-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was cut off may have left a folder of this name.
    std::filesystem::remove_all(dir_);
    file_ = dir_ / "Quillnet" / "token.bin";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A missing file reads as an empty string.
  std::string fileBytes() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Does not create the folder; a store must have done that before.
  void writeFile(const std::string& bytes) const {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
};

TEST_F(DpapiVaultTest, StoresLoadsAndClearsTheTokenSealed) {
  auto vault = newDpapiBackend(file_);
  auto empty = vault->load();
  ASSERT_TRUE(empty) << empty.error().message();
  // No file yet is a success without a token, not an error.
  EXPECT_FALSE(*empty);

  // Holds a control byte and a non-ASCII byte, to show that the token passes through as raw bytes.
  // The dash after \xff also ends the hex escape.
  const std::string token = "tok-\x01\xff-secret";
  ASSERT_TRUE(vault->store(token));
  // Sealed: the file never holds the token as it stands.
  EXPECT_EQ(fileBytes().find("secret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file_.string() + ".new"));

  // A new process reads it back through a vault of its own.
  auto loaded = newDpapiBackend(file_)->load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, token);

  // The file exists by now, so this store has to replace it.
  ASSERT_TRUE(vault->store("second"));
  EXPECT_EQ(*newDpapiBackend(file_)->load(), "second");

  ASSERT_TRUE(vault->clear());
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_FALSE(*newDpapiBackend(file_)->load());
  // Clearing what is not there is no failure.
  EXPECT_TRUE(vault->clear());
}

TEST_F(DpapiVaultTest, RefusesABlobThatDoesNotUnseal) {
  auto vault = newDpapiBackend(file_);
  ASSERT_TRUE(vault->store("the-token"));
  std::string sealed = fileBytes();
  // The index size() - 8 below would wrap around on a shorter string.
  ASSERT_GT(sealed.size(), 16u);

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = sealed;
  // XOR with 0x40 flips one bit, so the byte differs whatever its value was.
  flipped[flipped.size() - 8] = static_cast<char>(flipped[flipped.size() - 8] ^ 0x40);
  // The last row matters beside the missing file above: a file that is there but empty must be an
  // error, not "no token".
  const Case cases[] = {
      {"one byte changed", flipped},
      {"cut short", sealed.substr(0, sealed.size() / 2)},
      {"not a sealed blob", "the-token"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.bytes);
    auto loaded = vault->load();
    ASSERT_FALSE(loaded);
    // rfind with position 0 tests for a prefix; the rest is the system's own message, which can
    // differ between systems.
    EXPECT_EQ(
        loaded.error().message().rfind("read secret: the stored token cannot be unsealed (", 0), 0u)
        << loaded.error().message();
  }
}

TEST_F(DpapiVaultTest, ReportsAStoreOrClearThatFails) {
  // A folder where the file should be: nothing can be written over it or deleted as a file.
  std::filesystem::create_directories(file_);
  auto vault = newDpapiBackend(file_);
  Status stored = vault->store("the-token");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message().rfind("store secret: ", 0), 0u) << stored.error().message();
  // Sealing and writing the side file can succeed here and only the move fails, so the store has
  // to remove that file again.
  EXPECT_FALSE(std::filesystem::exists(file_.string() + ".new"));

  Status cleared = vault->clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message().rfind("clear secret: ", 0), 0u) << cleared.error().message();

  // The path cannot be opened, yet something is there, so this must not pass for "no token".
  auto loaded = vault->load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "read secret: cannot open the token file");
}

// Goes through Secrets as the program does, with a second object in the place of the next start.
TEST_F(DpapiVaultTest, AStartAfterSignOutFindsNoToken) {
  {
    Secrets first(newDpapiBackend(file_));
    ASSERT_TRUE(first.Store("old-account"));
    EXPECT_EQ(*first.Load(), "old-account");
    ASSERT_TRUE(first.Clear());
  }
  Secrets next(newDpapiBackend(file_));
  auto loaded = next.Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  // Secrets hides a failed load behind its empty in-memory token, so only this check tells a vault
  // that was read and found empty from one that could not be read.
  EXPECT_FALSE(next.inMemory());
}

TEST(DpapiVaultPathTest, LivesInTheLocalApplicationDataFolder) {
  auto file = defaultTokenFile();
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->filename(), "token.bin");
  EXPECT_EQ(file->parent_path().filename(), "Quillnet");
  wchar_t expected[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", expected, MAX_PATH);
  ASSERT_GT(n, 0u);
  // Compares the folders themselves, since one folder can be spelled in several ways.
  EXPECT_TRUE(std::filesystem::equivalent(file->parent_path().parent_path(),
                                          std::filesystem::path(expected)));
}

}  // namespace
}  // namespace quillnet::shell
