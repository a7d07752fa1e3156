#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillnet::enginebridge::ws {

// One section of an INI file; names are matched without regard to letter case.
struct IniSection {
  std::string name;                                       // as written; "" for the default
  std::vector<std::pair<std::string, std::string>> keys;  // in file order, repeats kept

  bool has(std::string_view key) const;
  // The first value of the key.
  std::optional<std::string> value(std::string_view key) const;
  // Every value of the key, each split at commas and trimmed; empty when absent.
  std::vector<std::string> list(std::string_view key) const;
  // The first value as a signed 64-bit integer (decimal, or with a 0x/0o/0b/0 prefix).
  Result<int64_t> integer(std::string_view key) const;
};

// An INI file: the default section first, then every section in file order (sections of the
// same name stay separate).
struct IniFile {
  std::vector<IniSection> sections;

  const IniSection& defaultSection() const { return sections.front(); }
  std::vector<const IniSection*> named(std::string_view name) const;
};

// Reads INI text: "[name]" headers, "key = value" lines, "#" and ";" comments.
Result<IniFile> parseIni(std::string_view text);
Result<IniFile> loadIni(const std::string& path);

// Go-style integer syntax with base prefixes; errors like `strconv.ParseInt: parsing "x": ...`.
Result<int64_t> parseInt64(std::string_view text);

}  // namespace quillnet::enginebridge::ws
