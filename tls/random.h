#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/error.h"

namespace quillnet::tls {

// Fills `out` with `len` bytes or fails. Injected so tests can make the source fail.
using RandomSource = std::function<Status(uint8_t* out, size_t len)>;

// The operating system's cryptographically secure source (through OpenSSL).
RandomSource systemRandom();

}  // namespace quillnet::tls
