/*
 * Turns INI text into sections of raw key and value strings that callers query later. loadIni
 * reads a whole file and hands it to parseIni, which works line by line and stops at the first
 * malformed line. Values stay text until a query asks for more: list splits them and integer
 * passes the first one to parseInt64. Name lookups go through sameName, so letter case is kept in
 * storage and ignored in matching.
 */
#include "enginebridge/internal/ws/ini.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace quillnet::enginebridge::ws {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IniSection::has(std::string_view key) const {
  for (const auto& [name, value] : keys) {
    if (sameName(name, key)) return true;
  }
  return false;
}

std::optional<std::string> IniSection::value(std::string_view key) const {
  for (const auto& [name, value] : keys) {
    if (sameName(name, key)) return value;
  }
  return std::nullopt;
}

// An empty value still yields one empty string, and "a,,b" yields three pieces, so a caller that
// parses each piece also sees the blank ones.
std::vector<std::string> IniSection::list(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : keys) {
    if (!sameName(name, key)) continue;
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      out.emplace_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

Result<int64_t> parseInt64(std::string_view text) {
  auto syntax = [&] { return Error("strconv.ParseInt: invalid syntax"); };
  auto range = [&] { return Error("strconv.ParseInt: value out of range"); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  unsigned base = 10;
  // A lone "0" stays decimal; "017" drops its zero and is read in base 8, giving 15.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return syntax();
  }
  uint64_t value = 0;
  // The magnitude is built unsigned, and a negative number may reach 2^63, one more than a
  // positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool lastUnderscore = true;
  for (char c : s) {
    if (c == '_' && base != 10) {  // digit separators after a prefix, as the reader allows
      if (lastUnderscore) return syntax();
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      // Letters map to 10 and up, so "e" is 14 and the base check below rejects it in a decimal
      // number.
      digit = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return syntax();
    }
    if (digit >= base) return syntax();
    // Tested before multiplying so that value cannot wrap. For 9223372036854775808 the last step
    // has value 922337203685477580 against (limit - 8) / 10 = 922337203685477579, hence out of
    // range; with a minus sign the limit is one higher and it fits.
    if (value > (limit - digit) / base) return range();
    value = value * base + digit;
  }
  if (lastUnderscore && base != 10) return syntax();
  // Negating while unsigned lets 2^63 become INT64_MIN without signed overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

Result<int64_t> IniSection::integer(std::string_view key) const {
  auto v = value(key);
  if (!v) return errorf("key {:?} not found", key);
  return parseInt64(*v);
}

std::vector<const IniSection*> IniFile::named(std::string_view name) const {
  std::vector<const IniSection*> out;
  // Index 0 is the default section, which has no header and is skipped. The returned pointers
  // refer into sections, so they last only while that vector lives and is not resized.
  for (size_t i = 1; i < sections.size(); ++i) {
    if (sameName(sections[i].name, name)) out.push_back(&sections[i]);
  }
  return out;
}

Result<IniFile> parseIni(std::string_view text) {
  IniFile file;
  file.sections.emplace_back();
  size_t lineNumber = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    ++lineNumber;
    auto end = text.find('\n');
    // Trimming also drops the carriage return of a CRLF line ending.
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto close = line.find(']');
      if (close == std::string_view::npos) {
        return errorf("unclosed section on line {}", lineNumber);
      }
      file.sections.push_back(IniSection{std::string(trim(line.substr(1, close - 1))), {}});
      continue;
    }
    // Only the first "=" splits the line, so base64 padding at the end of a value such as
    // "cHJpdmF0ZQ==" survives.
    auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      return errorf("key-value delimiter not found on line {}", lineNumber);
    }
    std::string_view key = trim(line.substr(0, equals));
    if (key.empty()) return errorf("empty key name on line {}", lineNumber);
    file.sections.back().keys.emplace_back(std::string(key),
                                           std::string(trim(line.substr(equals + 1))));
  }
  return file;
}

Result<IniFile> loadIni(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  // An empty file inserts nothing and leaves an empty string, which parses to just the default
  // section.
  text << in.rdbuf();
  if (in.bad()) return errorf("read {}: {}", path, std::strerror(errno));
  return parseIni(text.str());
}

}  // namespace quillnet::enginebridge::ws
