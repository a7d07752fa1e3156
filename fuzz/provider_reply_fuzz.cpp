// Provider replies are sealed texts from the network: the codec must refuse any input cleanly,
// and an opened reply of any shape must decode or fail without harm.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "provider/data.h"
#include "provider/qcrypto.h"

using namespace quillnet::provider;

namespace {

const QCrypto& codec() {
  static const QCrypto c(std::string("fuzz-nonce-12"), std::string("fuzz-key-16bytes"));
  return c;
}

// What the request routine does with an opened reply: the expected record, else the envelope.
void decodeAll(std::string_view opened) {
  auto j = nlohmann::json::parse(opened, nullptr, false);
  if (j.is_discarded()) return;
  rLogin login;
  (void)decode(j, login);
  rUser user;
  (void)decode(j, user);
  rError failure;
  (void)decode(j, failure);
  rUpdtBase servers;
  (void)decode(j, servers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // Raw bytes on the wire: base64, length and authentication checks.
      auto opened = codec().Decrypt(body);
      if (opened) decodeAll(*opened);
      break;
    }
    case 1: {
      // A reply that passes authentication: the JSON decoders see the fuzzer's text.
      auto sealed = codec().Encrypt(body);
      if (!sealed) return 0;
      auto opened = codec().Decrypt(*sealed);
      if (!opened || *opened != body) __builtin_trap();
      decodeAll(*opened);
      break;
    }
    default:
      (void)base64Decode(body);
      (void)hexDecode(body);
      break;
  }
  return 0;
}
