#include "tunnel/redact.h"

#include <array>
#include <nlohmann/json.hpp>

namespace quillnet::tunnel {
namespace {

bool isSecretKey(const std::string& key) {
  static constexpr std::array<std::string_view, 10> kSecretKeys = {
      "password", "username", "uuid", "private_key", "pre_shared_key",
      "token",    "auth",     "psk",  "auth_str",    "reserved"};
  for (std::string_view secret : kSecretKeys) {
    if (key == secret) return true;
  }
  return false;
}

void redact(nlohmann::ordered_json& node) {
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      if (isSecretKey(key) && !value.is_null()) {
        value = "[redacted]";
      } else {
        redact(value);
      }
    }
  } else if (node.is_array()) {
    for (auto& item : node) redact(item);
  }
}

}  // namespace

std::string redactDocument(std::string_view document) {
  if (document.empty()) return {};
  auto parsed = nlohmann::ordered_json::parse(document, nullptr, false);
  if (parsed.is_discarded()) return "[document withheld]";
  redact(parsed);
  return parsed.dump();
}

}  // namespace quillnet::tunnel
