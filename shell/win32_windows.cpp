/*
 * Finds the per-user folder for the application's data by asking the Windows shell for its parent
 * and appending a name.
 */
#include <windows.h>

#include "shell/win32.h"
// After windows.h, which it needs.
#include <shlobj.h>

namespace quillnet::shell::win {

Result<std::filesystem::path> appFolder() {
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder);
  if (FAILED(hr)) {
    // The API wants the buffer released after a failure too; CoTaskMemFree accepts null.
    CoTaskMemFree(folder);
    return errorf("no local application-data folder ({})",
                  systemMessage(static_cast<unsigned long>(hr)));
  }
  std::filesystem::path path = std::filesystem::path(folder) / L"Quillnet";
  CoTaskMemFree(folder);
  return path;
}

}  // namespace quillnet::shell::win
