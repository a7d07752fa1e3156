/*
 * Reads typed values out of a JSON object and turns a mismatch into a thrown FieldError that names
 * the key path. The typed getters look fields up through find, which treats absent and null alike.
 * A reader points into the caller's JSON without copying it, so that document must outlive the
 * reader and the nested ones made by object.
 */
#include "engine/fields.h"

#include <fmt/format.h>

#include "engine/options.h"

namespace quillnet::engine {

using nlohmann::json;

void failField(std::string_view where, std::string_view what) {
  throw FieldError{where.empty() ? std::string(what) : fmt::format("{}: {}", where, what)};
}

std::string_view jsonKind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

FieldReader::FieldReader(const json* value, std::string path)
    : value_(value && !value->is_null() ? value : nullptr), path_(std::move(path)) {
  if (value_ && !value_->is_object()) {
    failField(path_, fmt::format("expected object, got {}", jsonKind(*value_)));
  }
}

const json* FieldReader::find(std::string_view key) const {
  if (!value_) return nullptr;
  auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return nullptr;
  return &*it;
}

// With path "tls", key "enabled" gives "tls.enabled"; a reader with an empty path gives just
// "enabled".
std::string FieldReader::at(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

void FieldReader::fail(std::string_view key, std::string_view what) const {
  failField(at(key), what);
}

std::string FieldReader::str(std::string_view key) const {
  const json* v = find(key);
  if (!v) return {};
  // fail throws and does not return, so the get below runs on a string only.
  if (!v->is_string()) fail(key, fmt::format("expected string, got {}", jsonKind(*v)));
  return v->get<std::string>();
}

bool FieldReader::boolean(std::string_view key) const {
  const json* v = find(key);
  if (!v) return false;
  if (!v->is_boolean()) fail(key, fmt::format("expected bool, got {}", jsonKind(*v)));
  return v->get<bool>();
}

// The fallback is returned without a range check, so it may lie outside min..max. max must not be
// negative, as it is cast to unsigned below.
int64_t FieldReader::integer(std::string_view key, int64_t min, int64_t max,
                             int64_t fallback) const {
  const json* v = find(key);
  if (!v) return fallback;
  // True for signed and unsigned integers alike; a number written as 3.0 is stored as floating
  // point and rejected.
  if (!v->is_number_integer()) fail(key, fmt::format("expected integer, got {}", jsonKind(*v)));
  // Unsigned values above the int64 range read as out of range, not as negatives.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(max)) {
    fail(key, "value out of range");
  }
  int64_t n = v->get<int64_t>();
  if (n < min || n > max) fail(key, "value out of range");
  return n;
}

std::vector<std::string> FieldReader::strList(std::string_view key) const {
  const json* v = find(key);
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  if (!v->is_array()) fail(key, fmt::format("expected string list, got {}", jsonKind(*v)));
  for (size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    if (!e.is_string()) {
      // The index counts from 0: a number in second place of "servers" under path "dns" gives
      // "dns.servers[1]: expected string, got number".
      failField(fmt::format("{}[{}]", at(key), i),
                fmt::format("expected string, got {}", jsonKind(e)));
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string FieldReader::text(std::string_view key) const {
  std::string out;
  for (const auto& line : strList(key)) {
    out += line;
    // The last line gets its newline too, so a single text "a" becomes "a\n", while an absent
    // field stays empty.
    out += '\n';
  }
  return out;
}

std::chrono::milliseconds FieldReader::duration(std::string_view key) const {
  // An absent field arrives here as an empty text, so parseDurationMs decides whether it is
  // accepted.
  std::string text = str(key);
  std::optional<int64_t> ms = parseDurationMs(text, int64_t(1) << 40);
  if (!ms) fail(key, fmt::format("invalid duration: {}", text));
  return std::chrono::milliseconds(*ms);
}

FieldReader FieldReader::object(std::string_view key) const {
  // A missing object yields a reader whose getters give their absent results, so nested lookups
  // can be chained without checking each level.
  return FieldReader(find(key), at(key));
}

}  // namespace quillnet::engine
