#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace quillnet::speedtest {

// Runs each job on a thread of its own and lets the owner wait until every job has ended.
// Thread-safe; jobs may spawn further jobs.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  void spawn(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, job = std::move(job)]() mutable {
      // Run and destroy the job (and what it holds) before this group may go away.
      std::exchange(job, nullptr)();
      // Nothing of this group is touched once the lock is released.
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }

  // Waits up to `timeout`; true when no job is running.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

  // Returns once no job is running.
  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;  // guards running_
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace quillnet::speedtest
