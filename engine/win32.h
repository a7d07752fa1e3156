#pragma once

// Small pieces that the Windows halves of capture share: text between UTF-8 and the system's
// UTF-16, the text of a system error, and where the executable lies. Windows only.

#include <cstdint>
#include <string>

namespace quillnet::engine::win32 {

std::wstring toWide(const std::string& text);
std::string toUtf8(const std::wstring& text);
// "<text> (<code>)", or "error <code>" when the system has no text for it.
std::string errorText(uint32_t code);
// The full path of the running executable's folder, without a trailing separator.
std::wstring executableFolder();

}  // namespace quillnet::engine::win32
