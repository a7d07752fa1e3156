/*
 * Reduces per-socket counters to the payload bytes a peer has acknowledged, using unsigned
 * subtraction that stops at zero.
 */
#include "speedtest/send_counters.h"

#include <algorithm>

namespace quillnet::speedtest {
namespace {

// Taking min(a, b) off a keeps the unsigned result from wrapping: less(1000, 1200) is 0.
std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a - std::min(a, b); }

}  // namespace

std::uint64_t acknowledgedPayload(std::uint64_t handed, std::uint64_t head,
                                  std::span<const SendCounters> sockets) {
  std::uint64_t queued = 0;
  std::uint64_t acked = 0;
  // The flags tell a reported zero from no report: a lone AckedBytes{0} must give 0, not `handed`.
  bool anyQueued = false;
  bool anyAcked = false;
  for (const SendCounters& counters : sockets) {
    if (const auto* q = std::get_if<QueuedBytes>(&counters)) {
      queued += q->bytes;
      anyQueued = true;
    } else if (const auto* a = std::get_if<AckedBytes>(&counters)) {
      acked += a->bytes;
      anyAcked = true;
    }
  }
  std::uint64_t result = handed;
  if (anyQueued) result = less(result, queued);
  if (anyAcked) result = std::min(result, less(acked, head));
  return result;
}

std::uint64_t acknowledgedFromTcpInfo(std::uint64_t bytesOut, std::uint64_t bytesRetrans,
                                      std::uint64_t bytesInFlight) {
  return less(bytesOut, bytesRetrans + bytesInFlight);
}

}  // namespace quillnet::speedtest
