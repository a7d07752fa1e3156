#include <windows.h>

#include "shell/win32.h"
// After windows.h, which it needs.
#include <shlobj.h>

#include <system_error>

namespace quillnet::shell::win {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string systemMessage(unsigned long code) {
  return std::error_code(static_cast<int>(code), std::system_category()).message();
}

Result<std::filesystem::path> appFolder() {
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder);
  if (FAILED(hr)) {
    CoTaskMemFree(folder);
    return errorf("no local application-data folder ({})",
                  systemMessage(static_cast<unsigned long>(hr)));
  }
  std::filesystem::path path = std::filesystem::path(folder) / L"Quillnet";
  CoTaskMemFree(folder);
  return path;
}

}  // namespace quillnet::shell::win
