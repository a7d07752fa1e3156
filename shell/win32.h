#pragma once

// Small Windows helpers shared by the shell's Windows halves.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillnet::shell::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's text for an error code (GetLastError, an HRESULT).
std::string systemMessage(unsigned long code);

// "Quillnet" in the user's local application-data folder (%LOCALAPPDATA%\Quillnet), where the app
// keeps everything it writes; not created here.
Result<std::filesystem::path> appFolder();

}  // namespace quillnet::shell::win
