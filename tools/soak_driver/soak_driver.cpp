// Load and soak driver run by scripts/soak (not part of the test suite): a large catalogue
// through refresh, server list and a latency-only engine start, then repeated start/stop cycles
// watching descriptors, threads and resident memory. Figures go to standard error as
// "key value" lines; the diagnostic lines of the program go to standard output.
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/test_support.h"
#include "provider/data.h"
#include "tools/provider_sim/provider_sim_process.h"
#include "tunnel/vpn_service.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace et = engine::testing;

// The simulator and the client in openSession are both given this same key and nonce.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kNonceHex = "a0a1a2a3a4a5a6a7a8a9aaab";

void figure(const std::string& key, const std::string& value) {
  std::fprintf(stderr, "%s %s\n", key.c_str(), value.c_str());
}
// Numbers are printed with three decimals, so 1.5 becomes "1.500"; whole counts go through
// std::to_string and the string overload instead.
void figure(const std::string& key, double value) { figure(key, fmt::format("{:.3f}", value)); }

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Counts the names that don't start with a dot, or returns 0 if the directory can't be opened. For
// /proc/self/fd the count includes the descriptor opendir itself holds; every sample carries that
// same extra one, so comparisons between samples still hold.
int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A field of /proc/self/status ("Threads", "VmRSS", "VmHWM"), as a number.
long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a name from matching a longer field that starts with it. strtol skips the
    // padding and stops at the unit, so "VmRSS:   5120 kB" gives 5120. A field that isn't found
    // gives -1.
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, 0, 10);
  }
  return -1;
}

// Keeps the last "ping" payload and lets the driver wait for a complete one.
class PingEvents : public EventSink {
 public:
  void emit(std::string_view name, const json& payload) override {
    if (name != "ping") return;
    // The payload and the count change under one lock, so a waiter never pairs a new count with an
    // old payload.
    std::lock_guard lock(mu_);
    last_ = payload;
    ++count_;
    changed_.notify_all();
  }
  // The first ping after `after` pings that has `servers` entries and at least `measured`
  // non-zero latencies.
  std::optional<json> waitFor(size_t servers, size_t measured, int after,
                              std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    // The condition is checked before sleeping and again on each wake-up, so a ping that arrived
    // before the call can satisfy it. On timeout found stays empty, which is how the caller learns
    // of the failure.
    changed_.wait_for(lock, limit, [&] {
      // The count rejects pings left from an earlier cycle: with after = 7, the seventh payload is
      // ignored and the eighth is the first one considered.
      if (count_ <= after || last_.size() != servers) return false;
      size_t live = 0;
      for (auto& [k, v] : last_.items()) live += v.get<long>() != 0;
      if (live < measured) return false;
      found = last_;
      return true;
    });
    return found;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  json last_;
  int count_ = 0;
};

// `count` servers; every tenth goes "direct" (its latency test reaches the probe), the others
// are shadowsocks servers on a port where nothing listens (their tests fail at once).
json catalogueOf(int count, int closedPort) {
  json servers = json::array();
  for (int i = 0; i < count; ++i) {
    // Indexes 0, 10, 20 and so on are direct, so 50 servers give 5 direct ones. The callers' (n +
    // 9) / 10 must match this rule, or they would wait for the wrong number of measured latencies.
    json outbound =
        i % 10 == 0 ? json{{"type", "direct"}, {"tag", "proxy"}}
                    : json{{"type", "shadowsocks"},   {"tag", "proxy"},
                           {"server", "127.0.0.1"},   {"server_port", closedPort},
                           {"method", "aes-128-gcm"}, {"password", fmt::format("password-{}", i)}};
    servers.push_back({{"id", fmt::format("srv-{:05}", i)},
                       {"title", fmt::format("Server {}", i)},
                       {"photo", "de"},
                       {"protocol", outbound["type"]},
                       {"operators", {fmt::format("op-{}", i % 20)}},
                       {"config_document", {{"outbounds", {outbound}}}}});
  }
  // The 20 ids here cover every i % 20 used above, so each server's operator has a name.
  json operators = json::object();
  for (int i = 0; i < 20; ++i) operators[fmt::format("op-{}", i)] = fmt::format("Operator {}", i);
  // The user name and password must match those openSession logs in with.
  return {
      {"users",
       {{{"username", "demo"},
         {"password", "demo-password"},
         {"multilogin", "1"},
         {"expireDate", "2030-12-31 23:59:59"}}}},
      {"tokens", json::object()},
      {"ipinfo", {{"status", "success"}, {"as", "AS64500 Soak"}}},
      {"catalogue",
       {{"operators", operators},
        {"asns", json::object()},
        {"special_setting", {{"enabled", false}, {"settings", {{"title", ""}, {"config", ""}}}}},
        {"servers", servers}}}};
}

// Members are destroyed in reverse order, so data goes before the simulator it was set up against.
struct Session {
  std::unique_ptr<tools::ProviderSimProcess> sim;
  std::unique_ptr<provider::Data> data;
};

int run(int servers, int cycles, int cycleServers) {
  // The folder, probe and event sink are declared before the sessions and services, so they
  // outlive them on every return path.
  et::TempDir dir;
  et::ProbeServer probe(false, 0ms);
  const int closedPort = 9;  // discard: nothing listens on loopback
  PingEvents events;

  auto openSession = [&](int count, const std::string& name) -> Result<Session> {
    fs::path file = dir.path() / (name + ".json");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the simulator is started with it.
    std::ofstream(file) << catalogueOf(count, closedPort).dump();
    auto sim = tools::ProviderSimProcess::start(
        {.catalogueFile = file.string(), .keyHex = kKeyHex, .nonceHex = kNonceHex});
    if (!sim) return sim.error();
    auto data = provider::Data::NewData({.host = (*sim)->providerHost(),
                                         .keyHex = kKeyHex,
                                         .nonceHex = kNonceHex,
                                         .extraCaFile = (*sim)->caFile(),
                                         .dbPath = (dir.path() / (name + ".db")).string()});
    if (!data) return data.error();
    auto token = (*data)->Login("demo", "demo-password");
    if (!token) return token.error();
    (*data)->SetToken(*token);
    return Session{std::move(sim).value(), std::move(data).value()};
  };
  auto serviceFor = [&](provider::Data& data) {
    tunnel::VPNService::Options options;
    options.baseDir = dir.path().string();
    // A fixed answer replaces the network lookup; it is the same AS number the simulated ipinfo
    // reports.
    options.lookupAsn = [] { return Result<std::string>(std::string("AS64500")); };
    options.templateSettings = {.probeUrl = probe.url(), .plainResolver = "127.0.0.1"};
    return tunnel::VPNService::NewVPNService(data.db(), events, options);
  };

  // Load: the large catalogue.
  auto big = openSession(servers, "large");
  // figure returns nothing; the comma operator prints the error and then makes 1 the result of
  // run.
  if (!big) return figure("error", big.error().message()), 1;
  auto t = Clock::now();
  auto update = big->data->Update();
  if (!update) return figure("error", "refresh: " + update.error().message()), 1;
  figure("load.servers", std::to_string(servers));
  figure("load.refresh_s", seconds(t));
  t = Clock::now();
  auto list = big->data->GetServers();
  if (!list || static_cast<int>(list->size()) != servers) return figure("error", "server list"), 1;
  figure("load.server_list_s", seconds(t));
  figure("load.server_list_json_bytes", std::to_string(json(*list).dump().size()));
  {
    // The inner scope destroys the service before big->data is reset below, since the service was
    // built on that object's database.
    auto service = serviceFor(*big->data);
    if (!service) return figure("error", service.error().message()), 1;
    t = Clock::now();
    if (Status s = (*service)->Start(0, false, false, "", false, {}); !s) {
      return figure("error", "start: " + s.error().message()), 1;
    }
    figure("load.start_s", seconds(t));
    // Rounds up to the number of direct servers: 10000 gives 1000, and 51 gives 6 (indexes 0 to 50
    // in steps of 10).
    size_t direct = (servers + 9) / 10;
    auto ping = events.waitFor(servers, direct, 0, 600s);
    if (!ping) return figure("error", "no complete ping for the large catalogue"), 1;
    // The clock was last set before Start, so this figure includes the start time.
    figure("load.first_complete_ping_s", seconds(t));
    figure("load.probe_requests", std::to_string(probe.requests()));
    figure("load.peak_rss_kb", std::to_string(statusField("VmHWM")));
    t = Clock::now();
    (*service)->Stop();
    figure("load.stop_s", seconds(t));
  }
  big->data.reset();
  big->sim.reset();

  // Soak: start/stop cycles on a normal-sized catalogue.
  auto small = openSession(cycleServers, "cycles");
  if (!small) return figure("error", small.error().message()), 1;
  if (auto u = small->data->Update(); !u) return figure("error", u.error().message()), 1;
  auto service = serviceFor(*small->data);
  if (!service) return figure("error", service.error().message()), 1;
  size_t direct = (cycleServers + 9) / 10;
  long fdsAtWarm = 0, threadsAtWarm = 0, rssAtWarm = 0;
  int maxFds = 0;
  long maxThreads = 0;
  t = Clock::now();
  for (int i = 1; i <= cycles; ++i) {
    // Read before Start, so that a ping emitted while Start is still running counts as new.
    int before = events.count();
    if (Status s = (*service)->Start(0, false, false, "", false, {}); !s) {
      return figure("error", fmt::format("cycle {}: {}", i, s.error().message())), 1;
    }
    if (!events.waitFor(cycleServers, direct, before, 60s)) {
      return figure("error", fmt::format("cycle {}: no complete ping", i)), 1;
    }
    (*service)->Stop();
    // Sampled after Stop, so the figures show what a stopped service still holds rather than what
    // a running one uses.
    int fds = countEntries("/proc/self/fd");
    long threads = statusField("Threads");
    maxFds = std::max(maxFds, fds);
    maxThreads = std::max(maxThreads, threads);
    // The first cycles fill caches and pools; growth is measured from here on.
    if (i == std::min(cycles, 20)) {
      // With fewer than 20 cycles the last one becomes the baseline: 5 cycles take it at cycle 5.
      fdsAtWarm = fds;
      threadsAtWarm = threads;
      rssAtWarm = statusField("VmRSS");
    }
    // Progress appears every 50 cycles and at the end, so 120 cycles report at 50, 100 and 120.
    if (i % 50 == 0 || i == cycles) {
      figure(fmt::format("cycle.{}", i),
             fmt::format("fds={} threads={} rss_kb={}", fds, threads, statusField("VmRSS")));
    }
  }
  figure("soak.cycles", std::to_string(cycles));
  figure("soak.seconds", seconds(t));
  // The service still exists here, stopped, just as it did when the baseline was taken, so the two
  // samples are comparable.
  int fds = countEntries("/proc/self/fd");
  long threads = statusField("Threads");
  long rss = statusField("VmRSS");
  figure("soak.fds_warm_end_max", fmt::format("{} {} {}", fdsAtWarm, fds, maxFds));
  figure("soak.threads_warm_end_max", fmt::format("{} {} {}", threadsAtWarm, threads, maxThreads));
  figure("soak.rss_kb_warm_end", fmt::format("{} {}", rssAtWarm, rss));
  // One descriptor or thread above the baseline is enough to fail. Resident memory and the
  // maximums are reported but don't affect the result.
  bool held = fds <= fdsAtWarm && threads <= threadsAtWarm;
  figure("soak.result", held ? "held" : "leak");
  return held ? 0 : 1;
}

}  // namespace
}  // namespace quillnet

int main(int argc, char** argv) {
  // Arguments are positional: servers in the load catalogue, cycles, then servers per cycle.
  // Setting the third requires giving the first two.
  int servers = argc > 1 ? std::atoi(argv[1]) : 10000;
  int cycles = argc > 2 ? std::atoi(argv[2]) : 500;
  int cycleServers = argc > 3 ? std::atoi(argv[3]) : 50;
  return quillnet::run(servers, cycles, cycleServers);
}
