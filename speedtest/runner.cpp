#include "speedtest/runner.h"

#include <fmt/format.h>

#include <thread>

namespace quillnet::speedtest {
namespace {

constexpr int kLatencySamples = 4;
constexpr size_t kSelectionCandidates = 5;
// Bytes over the first milliseconds of a phase say little about the line: no running rate
// before this much of the phase has passed.
constexpr auto kFirstRunningRate = std::chrono::milliseconds(250);
// At most ten running rates a second: the page cannot show more, and each one costs an event.
constexpr auto kRunningRateInterval = std::chrono::milliseconds(100);

// The running rates of one phase and their finisher: a thread reports the newest rate of the
// stream at the pace above; finish() waits for that thread, so the final rate is always
// reported last.
class proberPrinter {
 public:
  proberPrinter(SpeedTestDelegate& delegate, void (SpeedTestDelegate::*report)(double, bool))
      : delegate_(delegate), report_(report), printer_([this, start = RateStream::Clock::now()] {
          auto next = start + kFirstRunningRate;
          while (auto rate = stream_.receive(next)) {
            (delegate_.*report_)(*rate * 8, false);
            next = RateStream::Clock::now() + kRunningRateInterval;
          }
        }) {}

  ~proberPrinter() { drain(); }

  RateStream& stream() { return stream_; }

  void finish(double rate) {
    drain();
    (delegate_.*report_)(rate * 8, true);
  }

 private:
  // The probe closes the stream when it ends; close it here too so that no path waits forever.
  void drain() {
    stream_.close();
    if (printer_.joinable()) printer_.join();
  }

  SpeedTestDelegate& delegate_;
  void (SpeedTestDelegate::*report_)(double, bool);
  RateStream stream_;
  std::thread printer_;
};

}  // namespace

std::string distanceText(double km) { return fmt::format("{:.2f} km", km); }

SpeedTestRunner::SpeedTestRunner(SpeedTestDelegate& delegate, ServiceClient client,
                                 PhaseDeadlines deadlines)
    : delegate_(delegate), client_(std::move(client)), deadlines_(deadlines) {}

std::shared_ptr<Context> SpeedTestRunner::openPhase(std::chrono::milliseconds deadline) {
  auto ctx = std::make_shared<Context>(deadline);
  std::lock_guard lock(cancelMu_);
  cancel_ = ctx;
  return ctx;
}

void SpeedTestRunner::reportError(const Error& error) {
  if (!stopped_.load()) delegate_.SpeedTestError(error);
}

void SpeedTestRunner::Start() {
  stopped_.store(false);

  std::vector<Server> servers;
  {
    auto ctx = openPhase(deadlines_.serverList);
    auto list = client_.loadServers(*ctx);
    ctx->cancel();
    if (!list) return reportError(list.error());
    if (list->empty()) return reportError(Error("no servers"));
    servers = std::move(*list);
  }
  if (stopped_.load()) return;

  ClientConfig config;
  {
    auto ctx = openPhase(deadlines_.clientConfig);
    auto got = client_.clientConfig(*ctx);
    ctx->cancel();
    if (!got) return reportError(got.error());
    config = std::move(*got);
  }
  delegate_.GotClientInfo(config.ISP, config.IP);

  auto chosen = selectServer(servers, config);
  if (!chosen) return reportError(chosen.error());
  delegate_.GotServerInfo(chosen->server.Sponsor, chosen->server.Name, chosen->distance,
                          chosen->latencyMs);
  if (stopped_.load()) return;

  if (auto status = download(chosen->server); !status) return reportError(status.error());
  if (stopped_.load()) return;

  if (auto status = upload(chosen->server); !status) reportError(status.error());
}

void SpeedTestRunner::Stop() {
  stopped_.store(true);
  std::lock_guard lock(cancelMu_);
  if (cancel_) cancel_->cancel();
}

Result<pingResult> SpeedTestRunner::selectServer(std::vector<Server>& servers,
                                                 const ClientConfig& config) {
  Context ctx(deadlines_.selection);
  DistanceMap distances = sortByDistance(servers, config.Coordinates);
  std::span<Server> candidates(servers.data(), std::min(servers.size(), kSelectionCandidates));
  auto latencies = client_.sortByLatency(candidates, ctx, kLatencySamples);
  if (!latencies) return latencies.error();
  const Latency& best = latencies->front();
  return pingResult{
      .server = candidates.front(),
      .distance = distanceText(distances[best.place]),
      .latencyMs = static_cast<double>(best.average.count()) / 1e6,
  };
}

Status SpeedTestRunner::download(const Server& server) {
  return measure(server, deadlines_.download, &ServiceClient::probeDownload,
                 &SpeedTestDelegate::GotDownloadSpeed);
}

Status SpeedTestRunner::upload(const Server& server) {
  return measure(server, deadlines_.upload, &ServiceClient::probeUpload,
                 &SpeedTestDelegate::GotUploadSpeed);
}

Status SpeedTestRunner::measure(const Server& server, std::chrono::milliseconds deadline,
                                Probe probe, void (SpeedTestDelegate::*report)(double, bool)) {
  auto ctx = openPhase(deadline);
  proberPrinter printer(delegate_, report);
  auto rate = (client_.*probe)(server, *ctx, printer.stream());
  if (!rate) {
    ctx->cancel();
    return rate.error();
  }
  printer.finish(*rate);
  ctx->cancel();
  return {};
}

}  // namespace quillnet::speedtest
