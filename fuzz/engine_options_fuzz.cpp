// Configuration documents come from the provider's catalogue: the reader must refuse any input
// cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto options =
      quillnet::engine::readOptions(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)options.ok();
  return 0;
}
