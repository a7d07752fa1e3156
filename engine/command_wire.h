#pragma once

// The command channel's frames. Every frame is a 4-byte big-endian length of what follows, a
// version byte, a type byte and the payload. Every field has a bound; a frame that breaks one is
// refused as a whole. Free of Asio so that fuzzing needs nothing else.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/command.h"
#include "engine/secret.h"

namespace quillnet::engine::wire {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kMaxFrame = 8 << 20;
inline constexpr size_t kMaxHelloFrame = 4096;
inline constexpr size_t kMaxString = 1024;
inline constexpr size_t kMaxGroups = 4096;
inline constexpr size_t kMaxItems = 65536;

enum class FrameType : uint8_t { Hello = 1, Result = 2, Status = 3, Groups = 4 };

struct Hello {
  std::array<uint8_t, kSecretSize> secret{};
  Command command = Command::Status;
  int64_t intervalNs = 0;
  std::string groupTag, outboundTag;
};

struct Reply {
  bool ok = true;
  std::string message;
};

struct Frame {
  FrameType type;
  std::string payload;
};

// A whole frame, header included.
std::string encodeHello(const Hello& hello);
std::string encodeReply(const Reply& reply);
std::string encodeStatus(const StatusReport& report);
std::string encodeGroups(const std::vector<OutboundGroup>& groups);

// The body length from a header; errors when it exceeds `limit` or is too short.
Result<size_t> bodyLength(const uint8_t* header, size_t limit);
// Version and type check of a body (what follows the header).
Result<Frame> decodeBody(std::string_view body);

Result<Hello> decodeHello(std::string_view payload);
Result<Reply> decodeReply(std::string_view payload);
Result<StatusReport> decodeStatus(std::string_view payload);
Result<std::vector<OutboundGroup>> decodeGroups(std::string_view payload);

}  // namespace quillnet::engine::wire
