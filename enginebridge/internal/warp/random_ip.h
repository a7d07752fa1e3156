#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "enginebridge/internal/warp/random.h"

namespace quillnet::enginebridge::warp {

// Picks IPv4 addresses inside a range and remembers the last one handed out, so that no caller
// gets the same address twice in a row. Thread-safe.
class RandomIp {
 public:
  explicit RandomIp(RandomSource random = systemRandom()) : random_(std::move(random)) {}

  // An address inside `cidr` (IPv4, prefix a multiple of 8 below 32) from the secure source:
  // never the network address, never a last byte of 255, never the previous result.
  Result<std::string> RandomIPFromRange(std::string_view cidr);

  std::string lastRandomIP() const;

 private:
  RandomSource random_;
  mutable std::mutex mutex_;
  std::string lastRandomIP_;  // guarded by mutex_
};

// The process's instance, shared by the registration client and the profile reader.
RandomIp& processRandomIp();

}  // namespace quillnet::enginebridge::warp
