// Feeds arbitrary text to the WireGuard profile reader (INI reading, interface and peers).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "enginebridge/internal/ws/ws.h"

using namespace quillnet::enginebridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = ws::parseIni(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file.ok()) return 0;
  static warp::RandomIp randomIp;
  // No name resolution: an override replaces every endpoint.
  static ws::ProfileReader reader("engage.warp.test", randomIp,
                                  [](const std::string& host) -> quillnet::Result<std::string> {
                                    return quillnet::errorf("lookup {}: no such host", host);
                                  });
  ws::DeviceConfig device;
  (void)reader.ParseInterface(*file, device);
  std::vector<ws::PeerConfig> peers;
  (void)reader.ParsePeers(*file, peers, "127.0.0.1:2408");
  return 0;
}
