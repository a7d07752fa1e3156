#pragma once

// Small Windows helpers shared by the shell's Windows halves.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/win32.h"

namespace quillnet::shell::win {

using win32::narrow;
using win32::systemMessage;
using win32::widen;

// "Quillnet" in the user's local application-data folder (%LOCALAPPDATA%\Quillnet), where the app
// keeps everything it writes; not created here.
Result<std::filesystem::path> appFolder();

}  // namespace quillnet::shell::win
