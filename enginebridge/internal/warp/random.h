#pragma once

#include "tls/random.h"

namespace quillnet::enginebridge::warp {

using tls::RandomSource;
using tls::systemRandom;

}  // namespace quillnet::enginebridge::warp
