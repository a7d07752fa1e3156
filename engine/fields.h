#pragma once

// Typed reading of the fields of a JSON object, with the key path in every error text: the
// engine's options and each outbound's own fields read through it. Errors are thrown as
// FieldError and turned into an Error where the reading started; they never leave the engine.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quillnet::engine {

struct FieldError {
  std::string message;
};

// Throws "where: what" (only "what" when `where` is empty).
[[noreturn]] void failField(std::string_view where, std::string_view what);

// "object", "array", "string", "bool", "number" or "null", for error texts.
std::string_view jsonKind(const nlohmann::json& value);

class FieldReader {
 public:
  // A null or absent value reads as an object without fields; anything else but an object fails.
  FieldReader(const nlohmann::json* value, std::string path);

  bool present() const { return value_ != nullptr; }
  // The field's value; nullptr when it is absent or null.
  const nlohmann::json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // The path of a field, for error texts.
  std::string at(std::string_view key) const;

  std::string str(std::string_view key) const;
  bool boolean(std::string_view key) const;
  int64_t integer(std::string_view key, int64_t min, int64_t max, int64_t fallback = 0) const;
  // A list of texts; a single text stands for a one-element list.
  std::vector<std::string> strList(std::string_view key) const;
  // A text, or a list of lines joined with newlines (PEM certificates).
  std::string text(std::string_view key) const;
  // A text such as "3m", "500ms" or "1h30m".
  std::chrono::milliseconds duration(std::string_view key) const;
  // A nested object; an absent one reads as not present.
  FieldReader object(std::string_view key) const;
  // An object that is present and switched on ("enabled": true).
  bool enabled() const { return present() && boolean("enabled"); }

  const nlohmann::json* value() const { return value_; }
  const std::string& path() const { return path_; }
  [[noreturn]] void fail(std::string_view key, std::string_view what) const;

 private:
  const nlohmann::json* value_;
  std::string path_;
};

}  // namespace quillnet::engine
