/*
 * Produces the set of service addresses for a run, either straight from the build's settings or
 * with some of them replaced from JSON text. The JSON path starts from a full deployment set and
 * overwrites it member by member, so a result has a value from one source or the other in each
 * field.
 */
#include "app/endpoints.h"

#include <nlohmann/json.hpp>

#include "common/settings.h"

namespace quillnet::app {

Endpoints deploymentEndpoints() {
  return Endpoints{
      .providerHost = std::string(settings::kProviderApiHost),
      .payloadKeyHex = std::string(settings::kPayloadKeyHex),
      .payloadNonceHex = std::string(settings::kPayloadNonceHex),
      .extraCaFile = std::string(settings::kExtraCaBundle),
      .ipInfoHost = std::string(settings::kIpInfoHost),
      .probeUrl = std::string(settings::kProbeUrl),
      .plainResolver = std::string(settings::kPlainResolver),
      .speedTestBase = std::string(settings::kSpeedTestBase),
  };
}

Result<Endpoints> endpointsFromJson(std::string_view text) {
  // The last argument turns exceptions off: malformed text gives a discarded value, tested on the
  // next line.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("endpoints: not a JSON object");
  Endpoints out = deploymentEndpoints();
  // Maps each JSON name to its field. A new field in Endpoints needs a row here, or its name is
  // refused as unknown.
  const std::pair<const char*, std::string Endpoints::*> members[] = {
      {"providerHost", &Endpoints::providerHost},
      {"payloadKeyHex", &Endpoints::payloadKeyHex},
      {"payloadNonceHex", &Endpoints::payloadNonceHex},
      {"extraCaFile", &Endpoints::extraCaFile},
      {"ipInfoHost", &Endpoints::ipInfoHost},
      {"probeUrl", &Endpoints::probeUrl},
      {"plainResolver", &Endpoints::plainResolver},
      {"speedTestBase", &Endpoints::speedTestBase},
  };
  for (const auto& [key, value] : doc.items()) {
    bool known = false;
    for (const auto& [name, member] : members) {
      if (key != name) continue;
      // Returning here drops the partly changed copy, so the caller gets an error and no
      // half-applied set.
      if (!value.is_string()) return errorf("endpoints: {} is not text", key);
      out.*member = value.get<std::string>();
      known = true;
    }
    if (!known) return errorf("endpoints: unknown member {}", key);
  }
  return out;
}

}  // namespace quillnet::app
