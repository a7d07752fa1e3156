#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quillnet::app {

// Where the backend finds the services it talks to. The product uses the build's deployment
// settings; development builds may point a run at a local world on other addresses (tests bind
// their services to free ports).
struct Endpoints {
  std::string providerHost;
  std::string payloadKeyHex;
  std::string payloadNonceHex;
  std::string extraCaFile;  // trusted by provider requests and latency probes; empty for none
  std::string ipInfoHost;
  std::string probeUrl;
  std::string plainResolver;
  std::string speedTestBase;
};

// The build's deployment settings.
Endpoints deploymentEndpoints();

// The deployment settings with the members named in a JSON object replaced, e.g.
// {"providerHost": "127.0.0.1:40123", "probeUrl": "https://127.0.0.1:40123/"}. Unknown members and
// values that are not text are errors, so a mistyped name is not silently ignored.
Result<Endpoints> endpointsFromJson(std::string_view text);

}  // namespace quillnet::app
