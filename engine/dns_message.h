#pragma once

// DNS messages (RFC 1035) as the resolver reads and writes them: questions, the records of every
// section with the place of their TTLs, queries and fixed replies. Free of Asio so that the fuzz
// target needs nothing else.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillnet::engine::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeOpt = 41;
inline constexpr uint16_t kClassIn = 1;

inline constexpr int kRcodeSuccess = 0;
inline constexpr int kRcodeFormatError = 1;
inline constexpr int kRcodeServerFailure = 2;
inline constexpr int kRcodeNameError = 3;
inline constexpr int kRcodeNotImplemented = 4;
inline constexpr int kRcodeRefused = 5;

struct Question {
  std::string name;  // lower case, no trailing dot ("" for the root)
  uint16_t type = 0;
  uint16_t klass = 0;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  size_t ttlOffset = 0;  // where the TTL sits in the message
  std::vector<uint8_t> data;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  bool response = false;
  int opcode = 0;
  int rcode = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;  // the answer section
  std::vector<Record> others;   // authority and additional sections
};

// Reads a whole message; nullopt when it is malformed or truncated.
std::optional<Message> parse(std::span<const uint8_t> data);

// A recursive query for one name.
std::vector<uint8_t> buildQuery(uint16_t id, const std::string& name, uint16_t type);

// A reply to `query` (as read by parse) with the given rcode and no records.
std::vector<uint8_t> buildEmptyReply(const Message& query, int rcode);

// Sets the message ID in place (for answers taken from the cache).
void setId(std::span<uint8_t> data, uint16_t id);

// Lowers every TTL of the message in place by `elapsed` seconds (not below 0).
void ageTtls(std::span<uint8_t> data, const Message& message, uint32_t elapsed);

// The smallest TTL of the answer section, or nullopt without answers.
std::optional<uint32_t> minAnswerTtl(const Message& message);

// The IPv4 (4-byte) and IPv6 (16-byte) addresses of the A and AAAA answers, in order.
std::vector<std::vector<uint8_t>> answerAddresses(const Message& message);

}  // namespace quillnet::engine::dns
