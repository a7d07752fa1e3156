// Provider replies are sealed texts from the network: the codec must refuse any input cleanly,
// an opened reply of any shape must decode or fail without harm, and the server documents it
// carries must read or be refused without harm. A seed nests 50,000 levels deep, so the inputs
// reach the depth bound.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/outside_json.h"
#include "provider/data.h"
#include "provider/qcrypto.h"

using namespace quillnet::provider;

namespace {

const QCrypto& codec() {
  static const QCrypto c(std::string("fuzz-nonce-12"), std::string("fuzz-key-16bytes"));
  return c;
}

// The stored documents of a refresh as the document builder first reads them: bounded, bad text
// replaced, whatever the provider sent.
void readDocuments(const quillnet::catalogue::rUpdtServerList& list) {
  for (const auto& s : list.Servers) {
    auto document = quillnet::json::parseOutside<nlohmann::ordered_json>(s.Config);
    if (document.ok()) (void)document->dump();
  }
}

// What the request routine does with an opened reply: the expected record, else the envelope;
// a catalogue goes on into the documents built from it.
void decodeAll(std::string_view opened) {
  auto parsed = quillnet::json::parseOutside<nlohmann::json>(opened);
  if (!parsed.ok()) return;
  const nlohmann::json& j = *parsed;
  rLogin login;
  (void)decode(j, login);
  rUser user;
  (void)decode(j, user);
  rError failure;
  (void)decode(j, failure);
  rUpdtBase servers;
  if (decode(j, servers, "config_document").ok() && servers.ServerList) {
    readDocuments(*servers.ServerList);
  }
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
