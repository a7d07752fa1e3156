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
  // A run may begin just after a Stop (its start clears the stop flag), so keep stopping until
  // every thread has ended.
  stops_.fetch_add(1);
  do {
    st.Stop();
  } while (!tasks_.waitFor(std::chrono::milliseconds(50)));
}

std::int64_t SpeedTest::Start() {
  logLine("start");
  std::int64_t number = stDel.IncreaseCounter();
  logLine(std::to_string(number));
  tasks_.spawn([this, stops = stops_.load()] {
    std::this_thread::sleep_for(timing_.startDelay);
    // A Stop during the delay ends this run before it begins.
    if (stops_.load() != stops) return;
    st.Start();
  });
  return number;
}

void SpeedTest::Stop() {
  stDel.IncreaseCounter();
  stops_.fetch_add(1);
  tasks_.spawn([this] { st.Stop(); });
}

}  // namespace quillnet::speedtest
