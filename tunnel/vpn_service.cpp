/*
 * Turns start and stop requests into engine instances that run one at a time beneath a long-lived
 * command server. NewVPNService prepares directories, port, engine and server, and two delayed
 * threads then open the clients that feed the event handler. Start builds a document, takes or
 * updates the lockdown, and replaces the running instance. mu_ guards the counters and the
 * instance pointer, lifecycleMu_ orders whole starts and stops, and lockdownMu_ covers the
 * lockdown and the last network answer.
 */
#include "tunnel/vpn_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "common/log.h"
#include "common/owner_only.h"
#include "enginebridge/service.h"
#include "tunnel/redact.h"

namespace quillnet::tunnel {
namespace {

namespace fs = std::filesystem;

// Lets the system pick a free loopback port; the listener is closed again before the command
// server binds the port.
Result<int> getFreePort() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context context;
  ip::tcp::acceptor listener(context);
  boost::system::error_code ec;
  ip::tcp::endpoint loopback(ip::address_v4::loopback(), 0);
  listener.open(loopback.protocol(), ec);
  // Each step runs only while ec is clear, so the first failure is the one reported.
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(1, ec);
  ip::tcp::endpoint bound;
  if (!ec) bound = listener.local_endpoint(ec);
  if (ec) return errorf("listen: {}", ec.message());
  return static_cast<int>(bound.port());
}

constexpr char kOvertaken[] = "start overtaken by stop";

// Counts one lifecycle call as busy for as long as it lives.
class BusyScope {
 public:
  // The caller has already raised busy under mu, in the same lock hold as its own check; this
  // object only takes the count back. Its destructor locks mu, so it must not end while the caller
  // still holds that mutex.
  BusyScope(std::mutex& mu, int& busy) : mu_(mu), busy_(busy) {}
  ~BusyScope() {
    std::lock_guard lock(mu_);
    --busy_;
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  std::mutex& mu_;
  int& busy_;
};

}  // namespace

// The builder is given members of options_, so options_ has to stay declared ahead of builder_.
VPNService::VPNService(catalogue::Database& store, EventSink& events, Options options,
                       std::string baseDir)
    : options_(std::move(options)),
      builder_(
          store, [this] { return lookupNetwork(); }, options_.templateSettings, options_.warp),
      sharedDir_(baseDir),
      workingDir_((fs::path(baseDir) / "Working").string()),
      cacheDir_((fs::path(baseDir) / "Working" / "Caches").string()),
      clientHandler_(*this, events) {}

Result<std::unique_ptr<VPNService>> VPNService::NewVPNService(catalogue::Database& store,
                                                              EventSink& events, Options options) {
  std::string baseDir = options.baseDir;
  if (baseDir.empty()) {
    std::error_code error;
    fs::path current = fs::current_path(error);
    if (error) return Error(error.message());
    baseDir = current.string();
  }
  std::unique_ptr<VPNService> service(
      new VPNService(store, events, std::move(options), std::move(baseDir)));
  // When set-up fails, the half-prepared service is destroyed on return, which is why the
  // destructor and Stop test commandServer_ for null.
  Status ready = service->setup();
  if (!ready.ok()) return ready.error();
  return service;
}

Status VPNService::setup() {
  {
    std::lock_guard lock(mu_);
    if (busy_ > 0 || setupDone_) return {};
    ++busy_;
  }
  BusyScope busy(mu_, busy_);

  std::error_code error;
  // cacheDir_ lies below workingDir_, so this one call creates both.
  fs::create_directories(cacheDir_, error);
  if (error) return Error(error.message());
  // The engine's working files hold the session's secrets.
  if (Status s = files::restrictToOwner(workingDir_); !s.ok()) return s;
  engine::clearServiceError();

  Result<int> port = getFreePort();
  if (!port.ok()) return port.error();
  port_ = *port;
  logLine(fmt::format("Found port {}", port_));

  engine::SetupOptions setupOptions;
  setupOptions.basePath = sharedDir_;
  setupOptions.workingPath = workingDir_;
  setupOptions.tempPath = cacheDir_;
  setupOptions.useTcp = true;
  setupOptions.commandPort = port_;
  setupOptions.probeCaFile = options_.probeCaFile;
  Status configured = engine::setup(setupOptions);
  if (!configured.ok()) return configured;

  auto server = std::make_unique<engine::CommandServer>(&serverHandler_, 30);
  logLine("Befo setup");
  Status started = server->start();
  if (!started.ok()) {
    logLine("Here err");
    return started;
  }
  logLine("Afta setup");
  // Stored only once it has started, so after a failed start the destructor has no server to
  // close.
  commandServer_ = std::move(server);

  // The monitors come after the last step that can fail, so they open their clients only on a
  // service that is set up.
  startMonitor(options_.groupClientDelay, &VPNService::startPingReading);
  startMonitor(options_.statusClientDelay, &VPNService::startTrafficReading);
  // Declared after busy and therefore released before it; the other way round, BusyScope would
  // lock mu_ a second time on the same thread.
  std::lock_guard lock(mu_);
  setupDone_ = true;
  return {};
}

void VPNService::startMonitor(std::chrono::milliseconds delay, Status (VPNService::*open)()) {
  monitors_.emplace_back([this, delay, open] {
    {
      std::unique_lock lock(monitorMu_);
      // Returns the value of stopping_: true ends the thread without opening a client, false means
      // the delay has run out. The inner block releases monitorMu_ before connecting, so the
      // destructor can set the flag meanwhile.
      if (monitorWake_.wait_for(lock, delay, [this] { return stopping_; })) return;
    }
    // The monitor has nobody to report to; a client that cannot connect stays silent.
    (void)(this->*open)();
  });
}

Status VPNService::startPingReading() {
  std::unique_lock lock(clientsMu_);
  if (commandClient_) return Error("already pinging");
  commandClient_ = std::make_unique<engine::CommandClient>(
      &clientHandler_,
      engine::CommandClientOptions{.command = engine::Command::Group, .statusIntervalNs = 3500});
  engine::CommandClient* client = commandClient_.get();
  // Connecting happens without clientsMu_, so a slow connect does not block the other client. The
  // raw pointer stays valid because the client is never replaced, and the destructor joins this
  // thread before it touches the clients.
  lock.unlock();
  return client->connect();
}

Status VPNService::startTrafficReading() {
  std::unique_lock lock(clientsMu_);
  if (trafficCommandClient_) return Error("already reading traffic");
  trafficCommandClient_ = std::make_unique<engine::CommandClient>(
      &clientHandler_,
      engine::CommandClientOptions{.command = engine::Command::Status, .statusIntervalNs = 1000});
  engine::CommandClient* client = trafficCommandClient_.get();
  lock.unlock();
  return client->connect();
}

// The order matters: the monitors are joined first so that no client appears after the
// disconnects, then the instance is closed, and the command server it is attached to goes last.
VPNService::~VPNService() {
  {
    std::lock_guard lock(monitorMu_);
    stopping_ = true;
  }
  monitorWake_.notify_all();
  for (std::thread& monitor : monitors_) monitor.join();
  {
    std::lock_guard lock(clientsMu_);
    if (commandClient_) commandClient_->disconnect();
    if (trafficCommandClient_) trafficCommandClient_->disconnect();
  }
  Stop();
  if (commandServer_) commandServer_->close();
}

// The document is built before lifecycleMu_ is taken, because a build can wait on the network and
// Stop must not wait for it. Everything from the lockdown to the started instance then runs under
// that mutex.
Status VPNService::Start(int mode, bool ispBased, bool gool, const std::string& serverId,
                         bool connect, const std::vector<std::string>& dnsServers) {
  // Ends the lockdown even when the service is busy: a disconnect must never leave it held.
  if (!connect) endLockdown();
  if (Status bounded = checkStartArguments(serverId, dnsServers); !bounded.ok()) return bounded;
  uint64_t stopsAtStart = 0;
  {
    std::lock_guard lock(mu_);
    if (busy_ > 0) return Error("service busy");
    ++busy_;
    // Read in the same lock hold as the busy check, so any Stop from here on changes the count: 4
    // now and 5 later means overtaken.
    stopsAtStart = stops_;
  }
  BusyScope busy(mu_, busy_);
  clientHandler_.setShuffle(shuffle_ && ispBased);
  auto overtaken = [&] {
    std::lock_guard lock(mu_);
    return stops_ != stopsAtStart;
  };

  Result<std::string> document =
      builder_.getConfig(mode, ispBased, gool, serverId, connect, dnsServers);
  // The document carries passwords, keys and server ids: only its redacted form is written.
  RedactedDocument redacted = document.ok() ? redactDocument(*document) : RedactedDocument{};
  logLine(redacted.text);

  std::lock_guard lifecycle(lifecycleMu_);
  // Checked before the lockdown is touched, so a connect that was stopped during its build leaves
  // the lockdown as it was.
  if (overtaken()) return Error(kOvertaken);
  // A failed build holds the lockdown too, so the pause before the next attempt leaks nothing.
  if (connect) {
    Status held = holdLockdown(document.ok() ? lockdownPlan(*document) : LockdownPlan{});
    // A lockdown that cannot be held fails the connect before the old instance is replaced, and
    // its error goes ahead of a build error.
    if (!held.ok()) return held;
  }
  if (!document.ok()) return document.error();
  std::shared_ptr<engine::EngineService> previous;
  {
    std::lock_guard lock(mu_);
    // Moving leaves service_ empty, so a failure further down does not leave it pointing at a
    // closed instance.
    previous = std::move(service_);
  }
  // The page always stops first; should a caller not, the old instance still goes before a new
  // one takes the TUN device and routes.
  if (previous) {
    previous->close();
    commandServer_->setService(nullptr);
  }

  auto created = enginebridge::NewServiceNoPI(*document, this);
  // The page sees server ids as the printed document aliases them.
  if (!created.ok()) return Error(redacted.aliases.apply(created.error().message()));
  std::shared_ptr<engine::EngineService> instance = std::move(created).value();
  // Attached before it starts, so each failure path below has to detach it as well as close it.
  commandServer_->setService(instance);
  Status started = instance->start();
  if (!started.ok()) {
    Error failed(redacted.aliases.apply(started.error().message()));
    logLine(failed.message());
    commandServer_->setService(nullptr);
    instance->close();
    return failed;
  }
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    // Comparing and storing share one lock hold. A Stop counted before it makes this Start close
    // its own instance; a Stop counted after it waits for lifecycleMu_ and then finds service_
    // set.
    kept = stops_ == stopsAtStart;
    if (kept) service_ = instance;
  }
  // A Stop that came while the instance was starting waits for it; it finds nothing to close.
  if (!kept) {
    commandServer_->setService(nullptr);
    instance->close();
    return Error(kOvertaken);
  }
  // The result is dropped because the connect has already succeeded.
  if (connect && mode == kSmart) (void)engine::urlTest("smart");
  return {};
}

// Raises both counters before waiting for lifecycleMu_, so a Start that is still building notices
// it. Unlike Start it never refuses when busy, which is why busy_ is a count and not a flag.
void VPNService::Stop() {
  {
    std::lock_guard lock(mu_);
    ++busy_;
    ++stops_;
  }
  BusyScope busy(mu_, busy_);
  std::lock_guard lifecycle(lifecycleMu_);
  std::shared_ptr<engine::EngineService> running;
  {
    std::lock_guard lock(mu_);
    running = std::move(service_);
  }
  if (!running) return;
  running->close();
  if (commandServer_) commandServer_->setService(nullptr);
}

void VPNService::SetOptions(bool shuffle, bool strict) {
  shuffle_ = shuffle;
  std::lock_guard lock(lockdownMu_);
  strict_ = strict;
  if (!strict) lockdown_.reset();
}

// The stored answer is used only when a lockdown is held and an earlier lookup succeeded;
// otherwise a real lookup runs. It runs without lockdownMu_, so a slow one does not hold up
// SetOptions, and a failed one keeps the earlier answer.
Result<std::string> VPNService::lookupNetwork() {
  {
    std::lock_guard lock(lockdownMu_);
    if (lockdown_ && lastNetwork_) return *lastNetwork_;
  }
  Result<std::string> found = options_.lookupAsn();
  if (found.ok()) {
    std::lock_guard lock(lockdownMu_);
    lastNetwork_ = *found;
  }
  return found;
}

Status VPNService::holdLockdown(const LockdownPlan& plan) {
  std::lock_guard lock(lockdownMu_);
  if (!strict_) return {};
  // A held lockdown gets the new plan in place instead of being ended and begun again, so the
  // block is not released between two attempts.
  if (lockdown_) return lockdown_->apply(plan);
  auto begun = options_.beginLockdown(plan);
  if (!begun.ok()) return begun.error();
  lockdown_ = std::move(begun).value();
  return {};
}

void VPNService::endLockdown() {
  std::lock_guard lock(lockdownMu_);
  // Destroying the Lockdown object is what releases it; with none held this does nothing.
  lockdown_.reset();
}

bool VPNService::CheckBusy() {
  std::lock_guard lock(mu_);
  return busy_ > 0;
}

void VPNService::ReadPing() { (void)engine::urlTest("auto"); }

Status VPNService::setServer(const std::string& serverId) {
  return engine::selectOutbound("selector", serverId);
}

}  // namespace quillnet::tunnel
