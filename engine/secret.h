#pragma once

// The per-process command secret and the bound command port. Engine sources only.

#include <array>
#include <cstdint>

#include "common/error.h"

namespace quillnet::engine {

inline constexpr size_t kSecretSize = 32;

// The secret every command connection presents first; made by setup.
Result<std::array<uint8_t, kSecretSize>> commandSecret();
// Records the port the command server bound when setup asked for port 0.
void setBoundCommandPort(int port);

}  // namespace quillnet::engine
