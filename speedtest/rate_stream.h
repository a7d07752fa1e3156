#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace quillnet::speedtest {

// An unbuffered stream of rates (bytes per second) from one producer to one consumer: send()
// returns once the consumer has taken the value (or the stream is closed), so the consumer sees
// every rate in order. close() ends the stream; receive() then returns nothing.
class RateStream {
 public:
  void send(double rate) {
    std::unique_lock lock(mu_);
    canSend_.wait(lock, [&] { return !full_ || closed_; });
    if (closed_) return;
    value_ = rate;
    full_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !full_ || closed_; });
    canSend_.notify_all();
  }

  std::optional<double> receive() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return full_ || closed_; });
    if (!full_) return std::nullopt;
    full_ = false;
    changed_.notify_all();
    return value_;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
    canSend_.notify_all();
  }

 private:
  std::mutex mu_;  // guards value_, full_, closed_
  std::condition_variable changed_;
  std::condition_variable canSend_;
  double value_ = 0;
  bool full_ = false;
  bool closed_ = false;
};

}  // namespace quillnet::speedtest
