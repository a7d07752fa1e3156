#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "speedtest/context.h"
#include "speedtest/service_client.h"

namespace quillnet::speedtest {

// Receives every report of a run. Called from the run's thread (information, final rates,
// errors) and from the progress threads (running rates), so implementations must accept calls
// from several threads.
class SpeedTestDelegate {
 public:
  virtual ~SpeedTestDelegate() = default;
  virtual void GotClientInfo(const std::string& isp, const std::string& ip) = 0;
  // Bits per second; `final` is false for running rates and true once at the end of the phase.
  virtual void GotDownloadSpeed(double bitsPerSecond, bool final) = 0;
  virtual void GotServerInfo(const std::string& sponsor, const std::string& name,
                             const std::string& distance, double latencyMs) = 0;
  virtual void GotUploadSpeed(double bitsPerSecond, bool final) = 0;
  virtual void SpeedTestError(const Error& error) = 0;
};

// How long each phase may take, from its start.
struct PhaseDeadlines {
  std::chrono::milliseconds serverList{10'000};
  std::chrono::milliseconds clientConfig{10'000};
  std::chrono::milliseconds selection{3'000};
  std::chrono::milliseconds download{8'000};
  std::chrono::milliseconds upload{5'000};
};

// The server chosen for a run.
struct pingResult {
  Server server;
  std::string distance;  // "12.50 km"
  double latencyMs = 0;
};

// Distance text: kilometres with two decimals and " km".
std::string distanceText(double km);

// Runs one speed test at a time against the public service and reports to the delegate.
// Start runs on the caller's thread; Stop may come from any thread at any time. The delegate
// must outlive the runner.
class SpeedTestRunner {
 public:
  SpeedTestRunner(SpeedTestDelegate& delegate, ServiceClient client, PhaseDeadlines deadlines = {});

  // One whole run; returns when it has ended. Results and failures go only to the delegate.
  void Start();
  // Ends the running phase early (server list, client configuration, download, upload); server
  // selection runs on to its own deadline. Nothing is reported as an error after Stop.
  void Stop();

 private:
  using Probe = Result<double> (ServiceClient::*)(const Server&, const Context&, RateStream&) const;

  std::shared_ptr<Context> openPhase(std::chrono::milliseconds deadline);
  Result<pingResult> selectServer(std::vector<Server>& servers, const ClientConfig& config);
  Status download(const Server& server);
  Status upload(const Server& server);
  Status measure(const Server& server, std::chrono::milliseconds deadline, Probe probe,
                 void (SpeedTestDelegate::*report)(double, bool));
  void reportError(const Error& error);

  SpeedTestDelegate& delegate_;
  const ServiceClient client_;
  const PhaseDeadlines deadlines_;
  std::mutex cancelMu_;              // guards cancel_
  std::shared_ptr<Context> cancel_;  // the phase that Stop cuts short
  std::atomic<bool> stopped_{false};
};

}  // namespace quillnet::speedtest
