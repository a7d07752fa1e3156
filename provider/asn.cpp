#include "provider/asn.h"

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/outside_json.h"
#include "common/settings.h"

namespace quillnet::provider {
namespace {

constexpr size_t kMaxReplyBytes = 64 << 10;

}  // namespace

Result<std::string> getASN() { return getASN(settings::kIpInfoHost); }

Result<std::string> getASN(std::string_view host) {
  // The service is only offered over plain HTTP; nothing secret is sent. Its replies are a few
  // hundred bytes, and anyone on the path can answer in its place.
  auto reply = http::send({.method = "GET",
                           .url = "http://" + std::string(host) + "/json",
                           .maxBodyBytes = kMaxReplyBytes});
  if (!reply) return reply.error();
  auto parsed = json::parseOutside<nlohmann::json>(reply->body);
  if (!parsed) return parsed.error();
  const nlohmann::json& j = *parsed;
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
