#include "provider/asn.h"

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/settings.h"

namespace quillnet::provider {

Result<std::string> getASN() { return getASN(settings::kIpInfoHost); }

Result<std::string> getASN(std::string_view host) {
  // The service is only offered over plain HTTP; nothing secret is sent.
  auto reply = http::send({.method = "GET", .url = "http://" + std::string(host) + "/json"});
  if (!reply) return reply.error();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(reply->body);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  if (!j.is_object() && !j.is_null()) {
    return errorf("cannot decode {} into rASNData", j.type_name());
  }
  std::string as;
  if (j.is_object()) {
    if (auto it = j.find("as"); it != j.end() && !it->is_null()) {
      if (!it->is_string())
        return errorf("cannot decode {} into field rASNData.as", it->type_name());
      as = it->get<std::string>();
    }
  }
  return as.substr(0, as.find(' '));
}

}  // namespace quillnet::provider
