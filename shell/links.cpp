#include "shell/links.h"

#include <algorithm>
#include <cctype>

namespace quillnet::shell {
namespace {

constexpr std::string_view kPagePrefix = "quillnet://app/";
// Far beyond any mail or web link of the page; a longer one is not handed to another program.
constexpr size_t kMaxHandedLength = 2048;

bool hasScheme(std::string_view uri, std::string_view scheme) {
  return uri.size() >= scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), uri.begin(), [](char s, char u) {
           return s == std::tolower(static_cast<unsigned char>(u));
         });
}

// Printable ASCII only: no spaces, no control characters, nothing a handler might split on.
bool plain(std::string_view uri) {
  return std::all_of(uri.begin(), uri.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

LinkAction decideLink(std::string_view uri, bool newWindow) {
  if (!newWindow && (uri.substr(0, kPagePrefix.size()) == kPagePrefix || uri == "about:blank")) {
    return LinkAction::Show;
  }
  if (uri.size() > kMaxHandedLength || !plain(uri)) return LinkAction::Refuse;
  if (hasScheme(uri, "mailto:") && uri.size() > std::string_view("mailto:").size()) {
    return LinkAction::Hand;
  }
  constexpr std::string_view kHttps = "https://";
  if (hasScheme(uri, kHttps) && uri.size() > kHttps.size() && uri[kHttps.size()] != '/') {
    return LinkAction::Hand;
  }
  return LinkAction::Refuse;
}

}  // namespace quillnet::shell
