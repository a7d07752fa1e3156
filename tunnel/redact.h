#pragma once

#include <string>
#include <string_view>

namespace quillnet::tunnel {

// The document text with every secret value (passwords, user ids, keys, tokens) replaced by
// "[redacted]", for diagnostic output. Text that is not JSON is withheld whole.
std::string redactDocument(std::string_view document);

}  // namespace quillnet::tunnel
