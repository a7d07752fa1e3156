// The speed-test runner alone against the fake service on an unshaped loopback link, side by
// side with the same runs through the bridge and the shell's event hub (each event turned into
// the page's message text and queued, as the browser transport does). The ratio of the final
// rates is the bridge's cost; the event counts show what the page would have to draw.
//
//   speedtest_bench [runs=3] [phase ms=3000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge.h"
#include "speedtest/bridge.h"
#include "speedtest/runner.h"
#include "speedtest/testing/fake_service.h"

namespace qs = quillnet::speedtest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Figures {
  double downMBps = 0;
  double upMBps = 0;
  int running = 0;     // running-rate reports of both phases
  double seconds = 0;  // the whole run
};

// Keeps the final rates and counts the running ones; nothing else.
class Counting : public qs::SpeedTestDelegate {
 public:
  void GotClientInfo(const std::string&, const std::string&) override {}
  void GotDownloadSpeed(double bps, bool final) override { note(figures.downMBps, bps, final); }
  void GotServerInfo(const std::string&, const std::string&, const std::string&, double) override {}
  void GotUploadSpeed(double bps, bool final) override { note(figures.upMBps, bps, final); }
  void SpeedTestError(const quillnet::Error& e) override {
    std::fprintf(stderr, "error: %s\n", e.message().c_str());
  }
  Figures figures;

 private:
  void note(double& slot, double bps, bool final) {
    std::lock_guard lock(mu_);
    if (final) {
      slot = bps / 8 / 1e6;
    } else {
      ++figures.running;
    }
  }
  std::mutex mu_;
};

Figures runAlone(const std::string& base, qs::PhaseDeadlines deadlines) {
  Counting delegate;
  qs::SpeedTestRunner runner(delegate, qs::ServiceClient({.base = base}), deadlines);
  auto start = Clock::now();
  runner.Start();
  delegate.figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return delegate.figures;
}

Figures runBridged(const std::string& base, qs::PhaseDeadlines deadlines) {
  quillnet::shell::EventHub hub;
  std::mutex mu;
  std::deque<std::string> outbox;
  Figures figures;
  std::atomic<bool> done{false};
  hub.attach([&](const std::string& message) {
    std::lock_guard lock(mu);
    outbox.push_back(message);
  });
  // Reads the final rates back out of the hub's messages, as the page would.
  auto start = Clock::now();
  {
    qs::SpeedTest test(hub, {.client = {.base = base},
                             .deadlines = deadlines,
                             .timing = {.startDelay = 0ms, .reportPause = 0ms}});
    test.Start();
    while (!done) {
      std::this_thread::sleep_for(5ms);
      std::lock_guard lock(mu);
      for (const std::string& m : outbox) {
        auto j = nlohmann::json::parse(m);
        const auto& event = j["event"];
        if (event != "STDownloadSpeed" && event != "STUploadSpeed") continue;
        if (!j["payload"]["final"].get<bool>()) {
          ++figures.running;
          continue;
        }
        double mbps = j["payload"]["value"].get<double>() / 8 / 1e6;
        (event == "STDownloadSpeed" ? figures.downMBps : figures.upMBps) = mbps;
        if (event == "STUploadSpeed") done = true;
      }
      outbox.clear();
    }
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  auto phase = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 3000);
  auto fake = qs::testing::FakeService::start({"--down-rate", "0", "--up-rate", "0"});
  if (!fake) {
    std::fprintf(stderr, "%s\n", fake.error().message().c_str());
    return 1;
  }
  qs::PhaseDeadlines deadlines{.download = phase, .upload = phase};
  std::printf("%-8s %4s %12s %12s %16s %10s\n", "mode", "run", "down MB/s", "up MB/s",
              "running reports", "run s");
  std::vector<double> downRatio, upRatio;
  for (int i = 0; i < runs; ++i) {
    Figures alone = runAlone((*fake)->base(), deadlines);
    Figures bridged = runBridged((*fake)->base(), deadlines);
    for (auto [name, f] : {std::pair{"alone", alone}, std::pair{"bridge", bridged}}) {
      std::printf("%-8s %4d %12.1f %12.1f %16d %10.2f\n", name, i + 1, f.downMBps, f.upMBps,
                  f.running, f.seconds);
    }
    downRatio.push_back(bridged.downMBps / alone.downMBps);
    upRatio.push_back(bridged.upMBps / alone.upMBps);
  }
  auto range = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::pair{v.front(), v.back()};
  };
  auto [dLow, dHigh] = range(downRatio);
  auto [uLow, uHigh] = range(upRatio);
  std::printf("bridge / alone: download %.2f-%.2f, upload %.2f-%.2f\n", dLow, dHigh, uLow, uHigh);
  return 0;
}
