#pragma once

// The inside of one engine instance: outbounds, groups, the router, inbounds, latency tests,
// traffic counters and connection tracking. Engine sources only.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "engine/asio.h"
#include "engine/engine.h"
#include "engine/options.h"
#include "engine/stream.h"

namespace quillnet::engine {

class Instance;
class DnsRouter;

// Dials connections to destinations. Outbounds are dialers; an outbound with a "detour" dials its
// own server through the detour outbound's dialer.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual awaitable<Result<StreamPtr>> dialTcp(const Destination& to) = 0;
  virtual awaitable<Result<PacketConnPtr>> listenPacket(const Destination& to) = 0;
};

class Outbound : public Dialer {
 public:
  Outbound(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
  const std::string& type() const { return type_; }
  const std::string& tag() const { return tag_; }

 private:
  std::string type_, tag_;
};

// An outbound that forwards to one of its members ("selector", "urltest").
class Group : public Outbound {
 public:
  Group(std::string type, std::string tag, std::vector<Outbound*> members)
      : Outbound(std::move(type), std::move(tag)), members_(std::move(members)) {}
  const std::vector<Outbound*>& members() const { return members_; }
  // The member new connections use now. Thread-safe.
  virtual Outbound* selected() const = 0;
  virtual bool selectable() const { return false; }

  awaitable<Result<StreamPtr>> dialTcp(const Destination& to) override;
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination& to) override;

 protected:
  std::vector<Outbound*> members_;
};

// Latency results per outbound tag. Thread-safe; the hook runs after every store or drop, on the
// calling thread, without the lock held.
class UrlTestHistoryStore {
 public:
  struct History {
    int64_t time = 0;  // unix seconds
    uint16_t delay = 0;
  };
  std::optional<History> load(const std::string& tag) const;
  void store(const std::string& tag, History history);
  void drop(const std::string& tag);
  void setHook(std::function<void()> hook);

 private:
  void notify();
  mutable std::mutex mu_;
  std::unordered_map<std::string, History> histories_;  // guarded by mu_
  std::shared_ptr<std::function<void()>> hook_;         // guarded by mu_
};

struct TrafficCounters {
  std::atomic<int64_t> uplinkTotal{0}, downlinkTotal{0}, uplink{0}, downlink{0};
};

// Live connections of the instance, so that a selection change can interrupt them and closing
// ends them. Loop thread only, except count().
class ConnectionTracker {
 public:
  struct Entry {
    std::vector<std::string> chain;  // tags of every outbound the connection went through
    std::function<void()> close;
  };
  uint64_t add(Entry entry);
  void remove(uint64_t id);
  void closeThrough(const std::string& tag);
  void closeAll();
  int32_t count() const { return count_.load(); }

 private:
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> entries_;
  std::atomic<int32_t> count_{0};
};

// Remembers each selector's selection across instances in "cache.db". Thread-safe; a failing file
// only loses the memory, never the selection.
class CacheFile {
 public:
  explicit CacheFile(std::string path);
  ~CacheFile();
  std::optional<std::string> loadSelected(const std::string& group);
  void storeSelected(const std::string& group, const std::string& tag);

 private:
  struct Db;
  std::mutex mu_;
  std::string path_;
  std::unique_ptr<Db> db_;  // guarded by mu_; opened on first use
  bool failed_ = false;
};

// What a group test reports back.
struct ProbeTarget {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string path;
};
Result<ProbeTarget> parseProbeUrl(std::string_view url);

// One latency test: an HTTP(S) GET of the probe through the dialer; the delay in ms (at least 1)
// until the response header arrived.
awaitable<Result<uint16_t>> probeOnce(Dialer& dialer, const ProbeTarget& target,
                                      asio::ssl::context* tls, std::chrono::milliseconds timeout);

// Properties that every part of an instance shares. Lives as long as the instance.
struct InstanceContext {
  asio::io_context io;
  SetupOptions setup;
  LogLevel logLevel = LogLevel::Info;
  bool logDisabled = false;
  EngineLogSink* sink = nullptr;
  UrlTestHistoryStore history;
  TrafficCounters traffic;
  ConnectionTracker tracker;
  std::unique_ptr<CacheFile> cache;
  std::unique_ptr<asio::ssl::context> tls;  // probes over HTTPS
  std::atomic<bool> stopping{false};
  // Applied to every socket dialled out, so that it escapes traffic capture; empty without
  // capture. Loop thread.
  std::function<Status(NativeSocket socket, const asio::ip::address& to)> protect;
  // The document's resolver; outbound host names go through it while traffic is captured (the
  // system resolver would itself be captured). Owned by the instance.
  DnsRouter* dns = nullptr;
  bool resolveWithDns = false;
  // The capture carries no IPv6: the resolver answers AAAA questions with no records, so that
  // programs go straight to IPv4. Loop thread.
  bool withoutIpv6 = false;
  // Timers that closing cancels; loop thread only.
  std::vector<std::weak_ptr<asio::steady_timer>> timers;

  void log(LogLevel level, std::string message);
  std::shared_ptr<asio::steady_timer> makeTimer();
};

}  // namespace quillnet::engine

namespace quillnet::engine {

struct OutboundGroup;
struct StatusReport;
class UrlTestGroup;
class Selector;
class Inbound;
class DetourDialer;

// What sniffing learnt about a connection, for the route rules.
struct RouteMetadata {
  std::string protocol;  // "dns", "tls", "http" or ""
  std::string domain;
};

// One engine instance. Built on the caller's thread; runs on its own engine thread once started.
class Instance {
 public:
  static Result<std::unique_ptr<Instance>> create(Options options, EngineLogSink* sink);
  ~Instance();

  Status start();
  // Idempotent; bounded at 10 s, past which the process exits with status 1.
  void close();

  // Thread-safe views and commands for the command server.
  std::vector<OutboundGroup> groups() const;
  void fillStatus(StatusReport& report) const;
  Status selectOutbound(const std::string& group, const std::string& tag);
  // Starts testing the group's members in the background.
  Status urlTestGroup(const std::string& group);
  UrlTestHistoryStore& history() { return ctx_->history; }

  // Tests and benchmarks.
  Outbound* outbound(const std::string& tag) const;
  // The port a listen inbound bound (0 before start or for an unknown tag).
  uint16_t inboundPort(const std::string& tag) const;
  // Tests a group and waits for the whole run; for tests and benchmarks.
  Status urlTestGroupAndWait(const std::string& group);
  const TrafficCounters& traffic() const { return ctx_->traffic; }

  // Loop thread: picks the outbound of a new connection; the chain lists every tag passed.
  Outbound* route(const std::string& inbound, const Destination& to, const std::string& network,
                  std::vector<std::string>& chain, const RouteMetadata& metadata = {}) const;
  InstanceContext& context() { return *ctx_; }
  const Options& options() const { return options_; }

 private:
  Instance() = default;
  Status build(Options options, EngineLogSink* sink);
  Group* findGroup(const std::string& tag) const;

  std::unique_ptr<InstanceContext> ctx_;
  std::vector<std::unique_ptr<Outbound>> outbounds_;
  std::unordered_map<std::string, Outbound*> byTag_;
  std::vector<Group*> groups_;
  std::vector<std::unique_ptr<Inbound>> inbounds_;
  std::unique_ptr<Dialer> systemDialer_;
  std::unique_ptr<DnsRouter> dns_;
  std::vector<std::unique_ptr<DetourDialer>> ownedDialers_;
  Options options_;
  Outbound* final_ = nullptr;
  std::vector<Outbound*> ruleOutbounds_;
  std::thread thread_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex lifeMu_;  // serialises start and close
  bool started_ = false, closed_ = false;
};

}  // namespace quillnet::engine
