#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/events.h"
#include "speedtest/runner.h"
#include "speedtest/task_group.h"

namespace quillnet::speedtest {

// Pauses of the bridge; the defaults are what the page expects, tests shorten them.
struct BridgeTiming {
  // Between Start and the run's first request.
  std::chrono::milliseconds startDelay{1'000};
  // After client and server information, final rates and errors.
  std::chrono::milliseconds reportPause{1'000};
};

// The bridge's delegate: turns each report into a named event for the page, tagged with the run
// number current at the time of the report. Each event is emitted on a thread of its own.
// `sink` and `tasks` must outlive it.
class SpeedTestDelegateImpl final : public SpeedTestDelegate {
 public:
  SpeedTestDelegateImpl(EventSink& sink, TaskGroup& tasks, std::chrono::milliseconds pause);

  // Adds 1 to the run number and returns the new value.
  std::int64_t IncreaseCounter();

  void GotClientInfo(const std::string& isp, const std::string& ip) override;
  void GotDownloadSpeed(double bitsPerSecond, bool final) override;
  void GotServerInfo(const std::string& sponsor, const std::string& name,
                     const std::string& distance, double latencyMs) override;
  void GotUploadSpeed(double bitsPerSecond, bool final) override;
  void SpeedTestError(const Error& error) override;

 private:
  std::int64_t current();
  void send(const char* event, nlohmann::json payload, bool pause);

  EventSink& sink_;
  TaskGroup& tasks_;
  const std::chrono::milliseconds pause_;
  std::mutex mu_;             // guards counter_; never held while waiting or emitting
  std::int64_t counter_ = 0;  // the run number
};

// The speed test as the page sees it. Start and Stop may be called from any thread; the run goes
// on in the background. `sink` must outlive the object; destroying it stops a run and waits for
// its threads.
class SpeedTest {
 public:
  struct Options {
    ServiceClient::Options client;
    PhaseDeadlines deadlines;
    BridgeTiming timing;
  };

  // The deployment settings' service address and the standard deadlines and pauses.
  explicit SpeedTest(EventSink& sink);
  SpeedTest(EventSink& sink, Options options);
  ~SpeedTest();

  // Stops the run in progress and waits until it has ended (so that none of its reports carries
  // the new number), then starts a run after the start delay and returns its run number. Returns
  // at once when no run is going.
  std::int64_t Start();
  // Moves the run number on and stops the run that is going. Returns at once.
  void Stop();

 private:
  SpeedTest(EventSink& sink, ServiceClient client, PhaseDeadlines deadlines, BridgeTiming timing);

  // Stops the run in progress, if any, and returns once it has ended.
  void endRun();

  TaskGroup tasks_;
  std::mutex startMu_;  // one Start (or the destructor) at a time; held while a run ends
  std::mutex runMu_;    // guards running_
  std::condition_variable runChanged_;  // a run has ended, or a Start wants its run to end
  bool running_ = false;                // from Start until its run (or its start delay) has ended
  const BridgeTiming timing_;
  // Moved on by every Stop: a run whose start delay saw a Stop does not begin.
  std::atomic<std::uint64_t> stops_{0};
  SpeedTestDelegateImpl stDel;
  SpeedTestRunner st;
};

}  // namespace quillnet::speedtest
