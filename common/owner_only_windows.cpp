// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <memory>
#include <system_error>

#include "common/owner_only.h"

namespace quillnet::files {
namespace {

namespace fs = std::filesystem;

// The current user's SID, owned by the returned buffer.
std::unique_ptr<BYTE[]> currentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<BYTE[]>(size);
  BOOL ok = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  CloseHandle(token);
  return ok ? std::move(buffer) : nullptr;
}

// One access entry for the current user, inherited by what the folder later holds; the entries
// the parent would pass down are cut off.
Status restrictOne(const fs::path& path, bool folder) {
  auto user = currentUser();
  if (!user) return errorf("restrict {}: cannot read the current user", path.string());
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName =
      reinterpret_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid);
  PACL acl = nullptr;
  if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) {
    return errorf("restrict {}: cannot build the access list", path.string());
  }
  std::wstring name = path.wstring();
  DWORD result = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  if (result != ERROR_SUCCESS) {
    return errorf("restrict {}: {}", path.string(),
                  std::error_code(static_cast<int>(result), std::system_category()).message());
  }
  return {};
}

}  // namespace

// New files take the access list of the folder they are made in, which restrictToOwner sets.
void createOwnerOnly() {}

Status restrictToOwner(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status) || fs::is_symlink(status)) return {};
  return restrictOne(path, fs::is_directory(status));
}

Status restrictAppFiles(const fs::path& base) {
  for (std::string_view name : kAppPaths) {
    if (Status s = restrictToOwner(base / name); !s.ok()) return s;
  }
  return {};
}

}  // namespace quillnet::files
