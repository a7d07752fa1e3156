#pragma once

// The sliding window that refuses a transport counter seen before or too old to tell.

#include <array>
#include <cstdint>

namespace quillnet::engine::wireguard {

class ReplayWindow {
 public:
  static constexpr uint64_t kBlocks = 128;
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;

  // True for a counter already marked or below the window.
  bool seen(uint64_t counter) const {
    if (!any_ || counter > top_) return false;
    if (top_ - counter >= kWindow) return true;
    return bits_[(counter / 64) % kBlocks] >> (counter % 64) & 1;
  }
  // Marks a counter whose packet was authentic.
  void mark(uint64_t counter) {
    if (!any_ || counter > top_) {
      uint64_t from = any_ ? top_ / 64 + 1 : counter / 64;
      uint64_t to = counter / 64;
      if (to - from + 1 >= kBlocks || !any_) {
        bits_.fill(0);
      } else {
        for (uint64_t b = from; b <= to; ++b) bits_[b % kBlocks] = 0;
      }
      top_ = counter;
      any_ = true;
    }
    bits_[(counter / 64) % kBlocks] |= uint64_t(1) << (counter % 64);
  }

 private:
  std::array<uint64_t, kBlocks> bits_{};
  uint64_t top_ = 0;
  bool any_ = false;
};

}  // namespace quillnet::engine::wireguard
