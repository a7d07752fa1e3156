/*
 * Runs a speed test in the background and turns its reports into JSON events for the page. A run
 * passes from Start through a delay to the runner, whose callbacks reach send, which tags and
 * emits them. Start ends the earlier run before it moves the number on, so old reports can't carry
 * the new one.
 */
#include "speedtest/bridge.h"

#include <thread>

#include "common/log.h"

namespace quillnet::speedtest {

SpeedTestDelegateImpl::SpeedTestDelegateImpl(EventSink& sink, TaskGroup& tasks,
                                             std::chrono::milliseconds pause)
    : sink_(sink), tasks_(tasks), pause_(pause) {}

std::int64_t SpeedTestDelegateImpl::IncreaseCounter() {
  std::lock_guard lock(mu_);
  return ++counter_;
}

std::int64_t SpeedTestDelegateImpl::current() {
  std::lock_guard lock(mu_);
  return counter_;
}

// The number is read on the reporting thread, so an event emitted late still carries the number
// from its report. The task keeps only the pointer `event`, which must outlive it, as string
// literals do. The pause blocks the caller, holding back its next report.
void SpeedTestDelegateImpl::send(const char* event, nlohmann::json payload, bool pause) {
  payload["counter"] = current();
  tasks_.spawn([this, event, payload = std::move(payload)] { sink_.emit(event, payload); });
  if (pause) std::this_thread::sleep_for(pause_);
}

void SpeedTestDelegateImpl::GotClientInfo(const std::string& isp, const std::string& ip) {
  send("STClientInfo", {{"isp", isp}, {"ip", ip}}, true);
}

void SpeedTestDelegateImpl::GotDownloadSpeed(double bitsPerSecond, bool final) {
  send("STDownloadSpeed", {{"value", bitsPerSecond}, {"final", final}}, final);
}

void SpeedTestDelegateImpl::GotServerInfo(const std::string& sponsor, const std::string& name,
                                          const std::string& distance, double latencyMs) {
  // The sponsor goes out as "name" and the server's name as "location".
  send("STServerInfo",
       {{"name", sponsor}, {"location", name}, {"distance", distance}, {"ping", latencyMs}}, true);
}

void SpeedTestDelegateImpl::GotUploadSpeed(double bitsPerSecond, bool final) {
  send("STUploadSpeed", {{"value", bitsPerSecond}, {"final", final}}, final);
}

void SpeedTestDelegateImpl::SpeedTestError(const Error& error) {
  send("STError", {{"error", error.message()}}, true);
}

SpeedTest::SpeedTest(EventSink& sink) : SpeedTest(sink, ServiceClient(), {}, {}) {}

SpeedTest::SpeedTest(EventSink& sink, Options options)
    : SpeedTest(sink, ServiceClient(std::move(options.client)), options.deadlines, options.timing) {
}

SpeedTest::SpeedTest(EventSink& sink, ServiceClient client, PhaseDeadlines deadlines,
                     BridgeTiming timing)
    : timing_(timing),
      stDel(sink, tasks_, timing.reportPause),
      st(stDel, std::move(client), deadlines) {}

SpeedTest::~SpeedTest() {
  std::lock_guard start(startMu_);
  endRun();
  // Tasks use stDel and st, which are destroyed before tasks_, so the wait must happen here.
  tasks_.wait();
}

void SpeedTest::endRun() {
  std::unique_lock lock(runMu_);
  // A run may begin just after a Stop (its start clears the stop flag), so keep stopping until
  // it has ended.
  while (running_) {
    stops_.fetch_add(1);
    runChanged_.notify_all();
    st.Stop();
    // The wait releases runMu_, which the run's task needs to clear running_.
    runChanged_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !running_; });
  }
}

std::int64_t SpeedTest::Start() {
  logLine("start");
  std::lock_guard start(startMu_);
  endRun();
  std::int64_t number = stDel.IncreaseCounter();
  logLine(std::to_string(number));
  {
    std::lock_guard lock(runMu_);
    running_ = true;
  }
  // stops_ is read before the task exists, so a Stop right after Start returns still counts.
  tasks_.spawn([this, stops = stops_.load()] {
    {
      // A Stop during the delay ends this run before it begins; a following Start need not
      // wait for the rest of the delay.
      std::unique_lock lock(runMu_);
      runChanged_.wait_for(lock, timing_.startDelay, [&] { return stops_.load() != stops; });
    }
    if (stops_.load() == stops) st.Start();
    {
      std::lock_guard lock(runMu_);
      running_ = false;
    }
    runChanged_.notify_all();
  });
  return number;
}

void SpeedTest::Stop() {
  // If run 1 is stopped, its late reports carry 2 and the next Start returns 3.
  stDel.IncreaseCounter();
  stops_.fetch_add(1);
  tasks_.spawn([this] { st.Stop(); });
}

}  // namespace quillnet::speedtest
