#pragma once

// Reading JSON that comes from outside (provider replies, server documents, the IP-information
// service): bad text never fails a whole reply, and nesting never drives a recursion without bound.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillnet::json {

// Nesting that no reply or server document of ours comes near; deeper input is refused before
// anything recursive (copies, writing, comparisons) ever walks it.
inline constexpr int kMaxDepth = 32;

// The text with every invalid UTF-8 sequence (each maximal bad subpart) and every unpaired UTF-16
// surrogate escape inside a JSON string ("\ud800") replaced by U+FFFD, so that a backend that cuts
// a title inside a character costs one character, not the reply.
std::string replaceBadText(std::string_view text);

// Parses outside JSON after replaceBadText. Errors: the parser's text without the input it
// quotes, or "nesting deeper than N levels". Building stops at the bound, so memory and stack stay
// bounded for any input.
template <typename Json>
Result<Json> parseOutside(std::string_view text, int maxDepth = kMaxDepth);

extern template Result<nlohmann::json> parseOutside(std::string_view, int);
extern template Result<nlohmann::ordered_json> parseOutside(std::string_view, int);

}  // namespace quillnet::json
