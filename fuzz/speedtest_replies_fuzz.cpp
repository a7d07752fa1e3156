// The speed-test service's server list (JSON) and client configuration (XML) come from the
// network; readers must refuse or accept any text cleanly, and the distance sort must cope with
// whatever coordinates they let through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "speedtest/service_client.h"

using namespace quillnet::speedtest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)parseClientConfig(body);
  } else {
    auto servers = parseServerList(body);
    if (servers) (void)sortByDistance(*servers, GeoPoint{52.5f, 13.4f});
  }
  return 0;
}
