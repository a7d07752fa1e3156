#include "engine/wintun.h"

#include <gtest/gtest.h>

#include "engine/win32.h"

namespace quillnet::engine::wintun {
namespace {

// The build never ships wintun.dll beside the tests, so the start of a TUN device must say which
// file it wanted and where.
TEST(WintunTest, MissingLibraryNamesTheFile) {
  auto api = load();
  ASSERT_FALSE(api.ok());
  std::string expected =
      "tun: wintun.dll is missing: " + win32::toUtf8(win32::executableFolder()) + "\\wintun.dll";
  EXPECT_EQ(api.error().message(), expected);
  // Asking again gives the same answer (nothing half-loaded is kept).
  auto again = load();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), expected);
}

TEST(WintunTest, LibraryWithoutTheFunctionsIsRefused) {
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::wstring path = std::wstring(system, length) + L"\\kernel32.dll";
  auto api = loadFrom(path);
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error().message(), "tun: " + win32::toUtf8(path) + " lacks WintunCreateAdapter");
}

TEST(WintunTest, FileThatIsNoLibraryIsRefused) {
  std::wstring path = win32::executableFolder() + L"\\wintun_test_not_a_dll.dll";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "not a library", 13, &written, nullptr));
  CloseHandle(file);
  auto api = loadFrom(path);
  DeleteFileW(path.c_str());
  ASSERT_FALSE(api.ok());
  std::string prefix = "tun: cannot load " + win32::toUtf8(path) + ": ";
  EXPECT_EQ(api.error().message().substr(0, prefix.size()), prefix);
}

}  // namespace
}  // namespace quillnet::engine::wintun
