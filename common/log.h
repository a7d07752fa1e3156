#pragma once

#include <string_view>

namespace quillnet {

// Writes one diagnostic line to standard output. Safe from any thread; lines never interleave.
void logLine(std::string_view line);

// Writes one line with a "YYYY/MM/DD HH:MM:SS " local date and time prefix to standard error;
// used for the fatal start-up error before the process exits with status 1.
void fatalLine(std::string_view line);

}  // namespace quillnet
