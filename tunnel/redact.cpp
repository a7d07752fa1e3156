/*
 * Takes secrets and server ids out of text meant for diagnostics. redactDocument parses the
 * document, collects aliases from its "auto" group, rewrites the tree in place and prints it
 * again. ServerAliases also works alone on free text such as error messages, where ids have to be
 * found as words instead of whole JSON strings.
 */
#include "tunnel/redact.h"

#include <algorithm>
#include <array>
#include <cctype>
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

void redact(nlohmann::ordered_json& node, const ServerAliases& aliases) {
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      // The value is replaced whole whatever its kind, so an array or object under such a key is
      // never descended into; null stays, showing that nothing was set.
      if (isSecretKey(key) && !value.is_null()) {
        value = "[redacted]";
      } else {
        redact(value, aliases);
      }
    }
  } else if (node.is_array()) {
    for (auto& item : node) redact(item, aliases);
  } else if (node.is_string()) {
    if (const std::string* alias = aliases.find(node.get_ref<const std::string&>())) {
      node = *alias;
    }
  }
}

ServerAliases aliasesOf(const nlohmann::ordered_json& document) {
  ServerAliases aliases;
  auto outbounds = document.find("outbounds");
  if (outbounds == document.end() || !outbounds->is_array()) return aliases;
  for (const auto& outbound : *outbounds) {
    // The type test comes first because value() throws on anything but an object; a missing "tag"
    // yields null, which never equals "auto".
    if (!outbound.is_object() || outbound.value("tag", nlohmann::ordered_json()) != "auto") {
      continue;
    }
    auto members = outbound.find("outbounds");
    if (members == outbound.end() || !members->is_array()) continue;
    for (const auto& member : *members) {
      if (member.is_string()) aliases.add(member.get<std::string>());
    }
  }
  return aliases;
}

bool continuesWord(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

}  // namespace

void ServerAliases::add(std::string id) {
  if (id.empty() || aliases_.contains(id)) return;
  std::string alias = "server-" + std::to_string(aliases_.size() + 1);
  // Keeps the lengths distinct and descending: {8, 5} becomes {8, 6, 5} for a 6-byte id and stays
  // as it is for another of 5. This must precede the emplace, which moves `id` away.
  auto at = std::lower_bound(lengths_.begin(), lengths_.end(), id.size(), std::greater<>());
  if (at == lengths_.end() || *at != id.size()) lengths_.insert(at, id.size());
  aliases_.emplace(std::move(id), std::move(alias));
}

const std::string* ServerAliases::find(const std::string& id) const {
  auto found = aliases_.find(id);
  return found == aliases_.end() ? nullptr : &found->second;
}

// With "7" as server-1 and "de-7" as server-2, "de-7 via 7:7" becomes "server-2 via server-1:7":
// the 7 inside "de-7" is no word of its own, and the last one follows a colon.
std::string ServerAliases::apply(std::string_view text) const {
  if (aliases_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string* alias = nullptr;
    std::size_t length = 0;
    // After a colon stands a port, not a name.
    if (i == 0 || !(continuesWord(text[i - 1]) || text[i - 1] == ':')) {
      // Longest first, so where ids "de" and "de 7" both fit, the longer one wins.
      for (std::size_t candidate : lengths_) {
        std::size_t end = i + candidate;
        if (end > text.size() || (end < text.size() && continuesWord(text[end]))) continue;
        word.assign(text.substr(i, candidate));
        if ((alias = find(word))) {
          length = candidate;
          break;
        }
      }
    }
    if (alias) {
      out.append(*alias);
      i += length;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

RedactedDocument redactDocument(std::string_view document) {
  if (document.empty()) return {};
  auto parsed = nlohmann::ordered_json::parse(document, nullptr, false);
  if (parsed.is_discarded()) return {"[document withheld]", {}};
  // The aliases must be collected before redact runs, since it overwrites the ids in the "auto"
  // group as well.
  RedactedDocument redacted{{}, aliasesOf(parsed)};
  redact(parsed, redacted.aliases);
  redacted.text = parsed.dump();
  return redacted;
}

}  // namespace quillnet::tunnel
