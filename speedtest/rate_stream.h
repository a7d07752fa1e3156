#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quillnet::speedtest {

// Running rates (bytes per second) from one producer to one consumer. The producer never waits:
// send() replaces the rate that the consumer has not taken yet, so a fast transfer pays for a
// store, not for a hand-over per callback. The consumer sees the newest rate at the pace it
// chooses. close() ends the stream; receive() then returns nothing.
class RateStream {
 public:
  using Clock = std::chrono::steady_clock;

  void send(double rate) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      value_ = rate;
      fresh_ = true;
      wake = waiting_;
    }
    // Only a consumer that waits for a rate is woken; one that waits for its time sleeps on.
    if (wake) changed_.notify_one();
  }

  // Waits until `notBefore` and then for a rate newer than the last one taken; returns it, or
  // nothing once the stream is closed (a rate not yet taken then is dropped).
  std::optional<double> receive(Clock::time_point notBefore = {}) {
    std::unique_lock lock(mu_);
    if (changed_.wait_until(lock, notBefore, [&] { return closed_; })) return std::nullopt;
    waiting_ = true;
    changed_.wait(lock, [&] { return fresh_ || closed_; });
    waiting_ = false;
    if (closed_) return std::nullopt;
    fresh_ = false;
    return value_;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;  // guards value_, fresh_, waiting_, closed_
  std::condition_variable changed_;
  double value_ = 0;
  bool fresh_ = false;
  bool waiting_ = false;  // the consumer waits for a rate
  bool closed_ = false;
};

}  // namespace quillnet::speedtest
