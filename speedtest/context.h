#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "common/error.h"

namespace quillnet::speedtest {

// A deadline and a cancel switch shared by the work of one phase. cancel() may be called from any
// thread; the work polls done() and stops soon after it turns true.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Context(Clock::duration timeout) : deadline_(Clock::now() + timeout) {}

  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  bool done() const { return cancelled() || Clock::now() >= deadline_; }

  Clock::time_point deadline() const { return deadline_; }
  Clock::duration remaining() const {
    auto left = deadline_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
  }

  // Why the context is done, or nothing while it is not.
  std::optional<Error> err() const {
    if (cancelled()) return Error("cancelled");
    if (Clock::now() >= deadline_) return Error("deadline exceeded");
    return std::nullopt;
  }

 private:
  const Clock::time_point deadline_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace quillnet::speedtest
