#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillnet::tunnel {

// Stand-ins for the catalogue's server ids in diagnostic output: the members of the document's
// "auto" group (one per server, tagged with its id) become "server-1", "server-2", … in group
// order, so a log reader can still tell servers apart without learning their ids.
class ServerAliases {
 public:
  void add(std::string id);

  // The alias of an id, or nullptr when the text is not a server id.
  const std::string* find(const std::string& id) const;

  // The text with every server id that stands as a word of its own replaced by its alias. A word
  // ends where a character that cannot continue a name or an address (letters, digits, "-", "_",
  // ".") stands, and never begins after a colon, so a short numeric id does not eat into
  // addresses, ports or figures.
  std::string apply(std::string_view text) const;

 private:
  std::unordered_map<std::string, std::string> aliases_;
  std::vector<std::size_t> lengths_;  // distinct id lengths, longest first
};

struct RedactedDocument {
  std::string text;
  ServerAliases aliases;
};

// The document for diagnostic output: every secret value (passwords, user ids, keys, tokens)
// replaced by "[redacted]" and every server id by its alias. Text that is not JSON is withheld
// whole.
RedactedDocument redactDocument(std::string_view document);

}  // namespace quillnet::tunnel
