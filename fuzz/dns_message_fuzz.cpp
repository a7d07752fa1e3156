// DNS messages: queries captured from applications and replies from servers; TCP streams as the
// sniffer sees them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dns_message.h"
#include "engine/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillnet::engine;
  std::vector<uint8_t> buffer(data, data + size);
  sniff::sniffStream(buffer);
  auto message = dns::parse(buffer);
  if (!message) return 0;
  dns::minAnswerTtl(*message);
  dns::answerAddresses(*message);
  dns::ageTtls(buffer, *message, 30);
  auto reply = dns::buildEmptyReply(*message, dns::kRcodeServerFailure);
  if (!dns::parse(reply)) __builtin_trap();
  return 0;
}
