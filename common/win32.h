#pragma once

// Small pieces that every Windows half shares: text between UTF-8 and the system's UTF-16, the
// text of a system error, and where the executable lies. Windows only.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillnet::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
// "<text> (<code>)" for an error code (GetLastError, an HRESULT, a Winsock error), or
// "error <code>" when the system has no text for it.
std::string systemMessage(uint32_t code);
// The full path of the running executable's folder, without a trailing separator.
std::wstring executableFolder();

}  // namespace quillnet::win32
