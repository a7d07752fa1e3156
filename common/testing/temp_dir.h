#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace quillnet::testing {

// A fresh folder under the system's temporary folder (the caller removes it). Creating the folder
// is what claims the name, as mkdtemp does, but on every system.
inline std::filesystem::path freshTempDir(std::string_view prefix) {
  std::random_device rd;
  for (;;) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                (std::string(prefix) + std::to_string(rd()) + std::to_string(rd()));
    if (std::filesystem::create_directory(dir)) return dir;
  }
}

}  // namespace quillnet::testing
