// Owner-only files on Windows: the access list that restrictToOwner writes, read back. Under Wine.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "common/owner_only.h"
#include "common/testing/temp_dir.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

namespace quillnet::files {
namespace {

namespace fs = std::filesystem;

// The SID as S-1-... text, so that accounts can be compared as strings. A SID that cannot be
// converted gives "?", which equals no account's text, so a comparison with the current user then
// fails. The system allocates the text, hence the copy before LocalFree.
std::string sidText(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out = text;
  LocalFree(text);
  return out;
}

// The SID text of the account the test runs under, or an empty string on failure, which SetUp()
// turns into a test failure.
std::string currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // Called without a buffer, this fails as expected and only reports the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<BYTE[]>(size);
  BOOL ok = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  CloseHandle(token);
  // The SID that TOKEN_USER points to lies inside the buffer, so it has to become text before the
  // buffer goes.
  return ok ? sidText(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid) : std::string();
}

// One entry copied out of an access list, so it stays usable after the descriptor is freed.
// Entries other than plain allow or deny keep the SID "?" and mask 0.
struct Entry {
  std::string sid;
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
};

// A list that could be read but has no entries differs from one that could not be read: the first
// has `read` set, the second has it unset and the Windows error code in `error`.
struct AccessList {
  bool read = false;
  DWORD error = 0;
  bool isProtected = false;
  std::vector<Entry> entries;
};

AccessList readAccessList(const fs::path& path) {
  AccessList out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = path.wstring();
  // The returned list points into the descriptor, so only the descriptor is freed, and only after
  // the entries are copied.
  out.error = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (out.error != ERROR_SUCCESS) return out;
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  // A file without any list (null, open to everyone) and one with an empty list (closed to
  // everyone) both give no entries; the tests reject either through their checks on the entries.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    Entry entry{"?", header->AceType, header->AceFlags, 0};
    // Allow and deny entries have the same layout, so one cast serves both. Other types may keep
    // the SID elsewhere and are not decoded.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      // SidStart is the first word of a SID stored inside the entry itself, so its address is the
      // SID.
      entry.sid = sidText(&ace->SidStart);
      entry.mask = ace->Mask;
    }
    out.entries.push_back(entry);
  }
  LocalFree(descriptor);
  return out;
}

// The access list of `path` as SDDL text ("D:P(A;;FA;;;SY)").
std::string sddlOf(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = path.wstring();
  if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    // This text can never match the probe's list, so a failed read counts as lists not being kept.
    return "unreadable";
  }
  LPSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                       DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string out = text ? text : "?";
  LocalFree(text);
  LocalFree(descriptor);
  return out;
}

// Whether the system keeps an access list written to a file: Wine accepts one (with success)
// and keeps nothing, answering with a list made up from the Unix mode. Empty when it keeps it,
// else why the tests cannot run.
std::string accessListsUnsupported(const fs::path& dir) {
  fs::path probe = dir / "probe";
  std::ofstream(probe) << "probe";
  // A protected list with one entry, read access for Everyone. It is compared as text with what is
  // read back, so it must be spelled the way Windows prints it.
  const char* wanted = "D:P(A;;FR;;;WD)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(wanted, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return "cannot build a probe access list";
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring name = probe.wstring();
  // The protected flag is passed separately because only the list is handed over, not the
  // descriptor's control bits; without it the P would be missing on reading back. The list points
  // into the descriptor, which is therefore freed afterwards.
  DWORD set = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  std::string got = sddlOf(probe);
  if (set == ERROR_SUCCESS && got == wanted) return {};
  return "this system does not keep file access lists: " + std::string(wanted) +
         " written (status " + std::to_string(set) + "), " + got + " read back";
}

class OwnerOnlyWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = quillnet::testing::freshTempDir("qn_owner_only_");
    user_ = currentUserSid();
    ASSERT_FALSE(user_.empty());
    // A skip in SetUp() keeps the test body from running, while TearDown() still removes the
    // folder.
    if (std::string why = accessListsUnsupported(dir_); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Exactly one entry, allowing everything to the current user, not inherited from above.
  void expectOwnerAlone(const fs::path& path, BYTE inheritance) {
    AccessList list = readAccessList(path);
    // A skip here leaves only this helper, not the test that called it, so a caller with more to
    // do must check IsSkipped() as the first test does.
    if (!list.read) {
      GTEST_SKIP() << "Wine cannot read the access list of " << path.string() << " (error "
                   << list.error << ")";
    }
    EXPECT_TRUE(list.isProtected) << path.string() << ": entries of the folder above still apply";
    // Fatal, because the next line reads entries[0].
    ASSERT_EQ(list.entries.size(), 1u) << path.string();
    const Entry& e = list.entries[0];
    EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(e.sid, user_);
    EXPECT_EQ(e.flags & INHERITED_ACE, 0) << "an inherited entry";
    // The caller passes 0 for a file and both inherit flags for a folder, so a missing flag fails
    // as much as an extra one.
    EXPECT_EQ(e.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), inheritance);
    // GENERIC_ALL as written, or as the file system maps it.
    EXPECT_TRUE(e.mask == GENERIC_ALL || (e.mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS)
        << std::hex << e.mask;
  }

  fs::path dir_;
  std::string user_;
};

TEST_F(OwnerOnlyWindowsTest, FileAndFolderHoldOnlyTheCurrentUser) {
  fs::path file = dir_ / "qn.db";
  std::ofstream(file) << "catalogue";
  fs::path folder = dir_ / "Working";
  fs::create_directory(folder);
  ASSERT_TRUE(restrictToOwner(file).ok());
  ASSERT_TRUE(restrictToOwner(folder).ok());
  expectOwnerAlone(file, 0);
  if (IsSkipped()) return;
  // A folder passes its one entry down to what it later holds.
  expectOwnerAlone(folder, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

// One file exists before the call and one is created after it, so the test covers both existing
// contents and what new files inherit. Inherited entries are accepted here, so neither protection
// nor the number of entries is checked.
TEST_F(OwnerOnlyWindowsTest, WhatTheFolderHoldsIsTheUsersAlone) {
  fs::path folder = dir_ / "Working";
  fs::create_directory(folder);
  fs::path before = folder / "config.json";
  std::ofstream(before) << "{}";
  ASSERT_TRUE(restrictAppFiles(dir_).ok());
  fs::path after = folder / "engine.log";
  std::ofstream(after) << "log";
  for (const fs::path& path : {before, after}) {
    AccessList list = readAccessList(path);
    if (!list.read) GTEST_SKIP() << "Wine cannot read the access list (error " << list.error << ")";
    // Without this check an empty list would pass, as the loop below would have nothing to
    // compare.
    ASSERT_FALSE(list.entries.empty()) << path.string();
    for (const Entry& e : list.entries) {
      EXPECT_EQ(e.sid, user_) << path.string() << ": an entry for another account";
      EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE) << path.string();
    }
  }
}

// Needs no access lists: runs wherever the others skip.
TEST(OwnerOnlyWindowsPathsTest, MissingPathsAreFine) {
  fs::path dir = quillnet::testing::freshTempDir("qn_owner_only_");
  EXPECT_TRUE(restrictToOwner(dir / "absent").ok());
  EXPECT_TRUE(restrictAppFiles(dir).ok());
  // The second call finds a database file but still no Working folder, so a partly filled folder
  // must succeed too.
  std::ofstream(dir / "qn.db") << "catalogue";
  EXPECT_TRUE(restrictAppFiles(dir).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillnet::files
