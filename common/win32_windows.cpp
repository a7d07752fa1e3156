/*
 * Converts text between UTF-8 and UTF-16, words system error codes and finds the running
 * executable's folder. Each conversion calls the system twice, first for the size and then to fill
 * a string of that size. Lengths are passed explicitly, so the input needs no terminator and the
 * result counts none.
 */
#include <fmt/format.h>
#include <windows.h>

#include <vector>

#include "common/win32.h"

namespace quillnet::win32 {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::string systemMessage(uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) text = narrow(std::wstring_view(buffer, length));
  if (buffer) LocalFree(buffer);
  // System texts usually end in a full stop and a line break, which would split the message:
  // "Access is denied.\r\n" for code 5 becomes "Access is denied (5)".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return fmt::format("error {}", code);
  return fmt::format("{} ({})", text, code);
}

std::wstring executableFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A path that does not fit is cut and reported with the buffer's full size, so only a smaller
    // length proves it whole; otherwise the buffer doubles, from 260 to 520 and so on.
    if (length < path.size()) {
      std::wstring full(path.data(), length);
      return full.substr(0, full.find_last_of(L"\\/"));
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace quillnet::win32
