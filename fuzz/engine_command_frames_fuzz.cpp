// Command frames arrive from any local process: every decoder must refuse malformed input
// cleanly, and what decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/command_wire.h"

using namespace quillnet::engine;

// Takes the input as a frame body, decodes it by type and aborts if encoding the result gives a
// different payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // bodyLength gets a bare pointer without a size, so the header bytes must be known to be there
  // first.
  if (size >= wire::kHeaderSize) (void)wire::bodyLength(data, wire::kMaxFrame).ok();
  auto frame = wire::decodeBody(input);
  if (!frame.ok()) return 0;
  const std::string& payload = frame->payload;
  auto reencoded = [&](const std::string& full) {
    // A full frame holds the header and two more bytes ahead of the payload; both are skipped so
    // that only the payload is compared.
    if (std::string_view(full).substr(wire::kHeaderSize + 2) != payload) std::abort();
  };
  switch (frame->type) {
    case wire::FrameType::Hello:
      if (auto hello = wire::decodeHello(payload); hello.ok()) reencoded(wire::encodeHello(*hello));
      break;
    case wire::FrameType::Result:
      if (auto reply = wire::decodeReply(payload); reply.ok()) reencoded(wire::encodeReply(*reply));
      break;
    case wire::FrameType::Status:
      if (auto status = wire::decodeStatus(payload); status.ok()) {
        reencoded(wire::encodeStatus(*status));
      }
      break;
    case wire::FrameType::Groups:
      if (auto groups = wire::decodeGroups(payload); groups.ok()) {
        reencoded(wire::encodeGroups(*groups));
      }
      break;
  }
  return 0;
}
