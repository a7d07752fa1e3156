/*
 * Builds one engine instance from parsed options, runs it on its own thread and answers status,
 * selection and test calls from outside. build() checks every tag reference first, then creates
 * leaf outbounds, groups, resolver and inbounds in that order, since each step points at objects
 * of an earlier one. start() opens the inbounds, queues the background tasks and only then
 * launches the loop thread; close() posts the teardown to that thread and joins it. New
 * connections go through route(), which turns the first matching rule into a leaf outbound. The
 * outbound tables do not change after build(), so they are read without a lock.
 */
#include "engine/instance.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <unordered_set>

#include "common/log.h"
#include "common/settings.h"
#include "common/system_roots.h"
#include "engine/command.h"
#include "engine/dns.h"
#include "engine/inbound.h"
#include "engine/lookup.h"
#include "engine/outbounds.h"
#include "engine/proto/proxy.h"
#include "engine/wireguard/outbound.h"

namespace quillnet::engine {

// The body runs before any member is destroyed, so the loop thread has been joined by the time the
// context and outbounds it uses go away.
Instance::~Instance() { close(); }

// Uses plain new because the constructor is private and make_unique cannot reach it. If build()
// fails, the half-built instance is destroyed here; close() then returns early because started_ is
// still false.
Result<std::unique_ptr<Instance>> Instance::create(Options options, EngineLogSink* sink) {
  std::unique_ptr<Instance> instance(new Instance());
  if (auto status = instance->build(std::move(options), sink); !status.ok()) return status.error();
  return instance;
}

namespace {

// Finds reference cycles through group members and detours, which would recurse forever.
std::string findCycle(const std::vector<OutboundOptions>& outbounds,
                      const std::unordered_map<std::string, size_t>& index) {
  // Depth-first walk over members and detours alike. With a detouring to b and b to a, visit(a)
  // marks a as 1, visit(b) marks b as 1, and the second visit(a) finds state 1 and reports a
  // cycle. The mark 2 keeps an outbound shared by several groups from being taken for a cycle or
  // walked twice.
  std::vector<int> state(outbounds.size(), 0);  // 0 new, 1 on the path, 2 done
  std::function<bool(size_t)> visit = [&](size_t i) {
    if (state[i] == 1) return true;
    if (state[i] == 2) return false;
    state[i] = 1;
    std::vector<std::string> next = outbounds[i].outbounds;
    if (!outbounds[i].detour.empty()) next.push_back(outbounds[i].detour);
    for (const auto& tag : next) {
      auto it = index.find(tag);
      // Tags that are not in the index are skipped, so this walk does not depend on the reference
      // checks.
      if (it != index.end() && visit(it->second)) return true;
    }
    state[i] = 2;
    return false;
  };
  for (size_t i = 0; i < outbounds.size(); ++i) {
    // The tag returned is where the walk began, which may only lead to the cycle rather than lie
    // on it.
    if (visit(i)) return outbounds[i].tag;
  }
  return {};
}

}  // namespace

// All validation comes before the first outbound is made. The later index.at() and byTag_.at()
// lookups rely on it: a reference added to the options needs its check here, or a bad document
// throws instead of returning an error.
Status Instance::build(Options options, EngineLogSink* sink) {
  options_ = std::move(options);
  // Has to exist before the first error return, because the destructor calls close(), which
  // dereferences ctx_.
  ctx_ = std::make_unique<InstanceContext>();
  ctx_->setup = currentSetup();
  ctx_->sink = sink;
  ctx_->logLevel = options_.log.level;
  ctx_->logDisabled = options_.log.disabled;
  systemDialer_ = std::make_unique<SystemDialer>(*ctx_);

  auto& outs = options_.outbounds;
  // A document without outbounds still reaches the network directly.
  if (outs.empty()) outs.push_back(OutboundOptions{.type = "direct", .tag = "direct"});

  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < outs.size(); ++i) {
    // Untagged outbounds are allowed, any number of them, but nothing can refer to them. One can
    // still carry traffic as the first outbound when route.final is empty.
    if (outs[i].tag.empty()) continue;
    if (!index.emplace(outs[i].tag, i).second) {
      return errorf("duplicate outbound tag: {}", outs[i].tag);
    }
  }
  std::unordered_set<std::string> inboundTags;
  for (const auto& in : options_.inbounds) {
    if (!in.tag.empty() && !inboundTags.insert(in.tag).second) {
      return errorf("duplicate inbound tag: {}", in.tag);
    }
  }
  for (const auto& o : outs) {
    if (!o.detour.empty() && !index.contains(o.detour)) {
      return errorf("outbound {}: detour not found: {}", o.tag, o.detour);
    }
    if (o.type != "selector" && o.type != "urltest") continue;
    if (o.outbounds.empty()) return errorf("outbound {}: group has no members", o.tag);
    for (const auto& member : o.outbounds) {
      if (!index.contains(member))
        return errorf("outbound {}: member not found: {}", o.tag, member);
    }
    // The default must be a member of this very group, not merely a known outbound.
    if (!o.defaultTag.empty() &&
        std::find(o.outbounds.begin(), o.outbounds.end(), o.defaultTag) == o.outbounds.end()) {
      return errorf("outbound {}: default outbound not found in group: {}", o.tag, o.defaultTag);
    }
  }
  if (auto tag = findCycle(outs, index); !tag.empty()) {
    return errorf("outbound {}: circular reference", tag);
  }
  if (!options_.route.final.empty() && !index.contains(options_.route.final)) {
    return errorf("route: final outbound not found: {}", options_.route.final);
  }
  for (size_t i = 0; i < options_.route.rules.size(); ++i) {
    const auto& rule = options_.route.rules[i];
    if (!index.contains(rule.outbound)) {
      return errorf("route.rules[{}]: outbound not found: {}", i, rule.outbound);
    }
  }
  // Tags are collected in a loop of their own, so that an address resolver may name a server
  // listed further down.
  std::unordered_set<std::string> dnsTags;
  for (const auto& server : options_.dns.servers) {
    if (!server.tag.empty() && !dnsTags.insert(server.tag).second) {
      return errorf("duplicate dns server tag: {}", server.tag);
    }
  }
  for (const auto& server : options_.dns.servers) {
    if (!server.detour.empty() && !index.contains(server.detour)) {
      return errorf("dns server {}: detour not found: {}", server.tag, server.detour);
    }
    if (!server.addressResolver.empty() && !dnsTags.contains(server.addressResolver)) {
      return errorf("dns server {}: address resolver not found: {}", server.tag,
                    server.addressResolver);
    }
  }
  for (size_t i = 0; i < options_.dns.rules.size(); ++i) {
    const auto& server = options_.dns.rules[i].server;
    if (!dnsTags.contains(server)) return errorf("dns.rules[{}]: server not found: {}", i, server);
  }
  if (!options_.dns.final.empty() && !dnsTags.contains(options_.dns.final)) {
    return errorf("dns: final server not found: {}", options_.dns.final);
  }

  // Probes over HTTPS trust the system roots and, in tests, one extra bundle.
  ctx_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  // Failing to read the system roots is only a warning, since the instance can still carry
  // traffic. An extra bundle that was asked for and cannot be loaded fails the build below.
  if (auto roots = http::addSystemRoots(SSL_CTX_get_cert_store(ctx_->tls->native_handle()));
      !roots.ok()) {
    ctx_->log(LogLevel::Warn, fmt::format("probes: {}", roots.error().message()));
  }
  error_code ec;
  if (!ctx_->setup.probeCaFile.empty()) {
    ctx_->tls->load_verify_file(ctx_->setup.probeCaFile, ec);
    if (ec) return errorf("load probe ca {}: {}", ctx_->setup.probeCaFile, ec.message());
  }
  if (!ctx_->setup.workingPath.empty()) {
    ctx_->cache = std::make_unique<CacheFile>(
        (std::filesystem::path(ctx_->setup.workingPath) / "cache.db").string());
  }

  // Leaf outbounds first, so that groups can point at them; detours are bound afterwards.
  outbounds_.resize(outs.size());
  // A detour may name an outbound that comes later in the document, so the outbound gets an
  // unbound DetourDialer now and the tag is noted here. For example, outs[0] with detour "b" is
  // built while outs[1], tagged "b", is still null; bind() connects them once byTag_ is complete.
  std::vector<std::pair<DetourDialer*, std::string>> detours;
  std::vector<std::unique_ptr<DetourDialer>> detourDialers;
  auto dialerFor = [&](const OutboundOptions& o) -> Dialer& {
    // Without a detour the outbound shares the one system dialer, which the instance owns.
    if (o.detour.empty()) return *systemDialer_;
    detourDialers.push_back(std::make_unique<DetourDialer>());
    detours.emplace_back(detourDialers.back().get(), o.detour);
    return *detourDialers.back();
  };
  for (size_t i = 0; i < outs.size(); ++i) {
    const auto& o = outs[i];
    if (o.type == "direct") {
      outbounds_[i] = std::make_unique<DirectOutbound>(o.tag, dialerFor(o));
    } else if (o.type == "block") {
      outbounds_[i] = std::make_unique<RefusingOutbound>(o.type, o.tag, "blocked");
    } else if (o.type == "dns") {
      outbounds_[i] = std::make_unique<RefusingOutbound>(
          o.type, o.tag, "dns outbound: connections are answered by the resolver only");
    } else if (proxy::isProxyType(o.type)) {
      auto made = proxy::makeProxyOutbound(o, dialerFor(o));
      if (!made.ok()) return errorf("outbound {}: {}", o.tag, made.error().message());
      outbounds_[i] = std::move(*made);
    } else if (o.type == "wireguard") {
      auto made = wireguard::makeWireGuardOutbound(*ctx_, o, dialerFor(o));
      if (!made.ok()) return errorf("outbound {}: {}", o.tag, made.error().message());
      outbounds_[i] = std::move(*made);
    } else if (o.type != "selector" && o.type != "urltest") {
      // An unknown type does not fail the build; it becomes an outbound that refuses with this
      // reason, so the rest of the document stays usable. Groups are left null here and filled in
      // by the next loop.
      outbounds_[i] = std::make_unique<RefusingOutbound>(
          o.type, o.tag, fmt::format("unsupported outbound type: {}", o.type));
    }
  }
  // Groups may contain groups: build each once all of its members exist.
  for (bool progress = true; progress;) {
    // Each pass builds the groups whose members all exist. If g1 holds g2 and g2 holds only
    // leaves, with g1 listed first, pass one skips g1 and builds g2, pass two builds g1, and pass
    // three builds nothing and ends the loop.
    progress = false;
    for (size_t i = 0; i < outs.size(); ++i) {
      const auto& o = outs[i];
      if (outbounds_[i]) continue;
      std::vector<Outbound*> members;
      for (const auto& tag : o.outbounds) members.push_back(outbounds_[index.at(tag)].get());
      if (std::find(members.begin(), members.end(), nullptr) != members.end()) continue;
      if (o.type == "selector") {
        // The first member is the initial choice unless a default is named. It is read before
        // members is moved into the selector.
        Outbound* initial = members.front();
        if (!o.defaultTag.empty()) initial = outbounds_[index.at(o.defaultTag)].get();
        outbounds_[i] = std::make_unique<Selector>(*ctx_, o.tag, std::move(members), initial,
                                                   o.interruptExistConnections);
      } else {
        auto target = parseProbeUrl(o.url.empty() ? std::string(settings::kProbeUrl) : o.url);
        if (!target.ok()) return errorf("outbound {}: {}", o.tag, target.error().message());
        // A zero or negative interval means the one from the setup.
        auto interval = o.intervalMs > 0 ? std::chrono::milliseconds(o.intervalMs)
                                         : ctx_->setup.urlTestInterval;
        outbounds_[i] = std::make_unique<UrlTestGroup>(*ctx_, o.tag, std::move(members), *target,
                                                       interval, o.toleranceMs);
      }
      progress = true;
    }
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    // groups_ keeps document order, which is the order groups() reports.
    if (!outs[i].tag.empty()) byTag_[outs[i].tag] = outbounds_[i].get();
    if (auto* group = dynamic_cast<Group*>(outbounds_[i].get())) groups_.push_back(group);
  }
  // From here on the detour dialers can dial; nothing may use them earlier.
  for (auto& [dialer, tag] : detours) dialer->bind(byTag_.at(tag));
  // The detour dialers live as long as the outbounds that hold them.
  for (auto& d : detourDialers) ownedDialers_.push_back(std::move(d));

  // Without route.final the first outbound in the document takes what no rule matches. front() is
  // valid because an empty list was given a direct outbound above.
  final_ =
      options_.route.final.empty() ? outbounds_.front().get() : byTag_.at(options_.route.final);
  // Kept parallel to route.rules: route() uses the same index for both, so each rule adds exactly
  // one entry.
  for (const auto& rule : options_.route.rules) ruleOutbounds_.push_back(byTag_.at(rule.outbound));

  // Created after byTag_ is filled, because the callback resolves server detours through
  // outbound().
  auto dns = DnsRouter::create(
      *ctx_, options_.dns, [this](const std::string& tag) -> Dialer* { return outbound(tag); },
      *systemDialer_);
  if (!dns.ok()) return dns.error();
  dns_ = std::move(*dns);
  ctx_->dns = dns_.get();

  // Inbounds come last, as they take the whole instance. Every type other than "tun" goes to the
  // listen factory.
  for (const auto& in : options_.inbounds) {
    inbounds_.push_back(in.type == "tun" ? makeTunInbound(*this, in)
                                         : makeListenInbound(*this, in));
  }
  return Status();
}

Status Instance::start() {
  std::lock_guard lock(lifeMu_);
  if (closed_) return Error("instance is closed");
  if (started_) return Error("instance already started");
  for (auto& inbound : inbounds_) {
    if (auto status = inbound->start(); !status.ok()) {
      // The loop thread does not exist yet, so closing on the caller's thread cannot race with it.
      // The loop covers every inbound, including those whose start() was not reached. started_
      // stays false.
      for (auto& started : inbounds_) started->close();
      return status;
    }
  }
  // Remembered selections are restored before the loop runs, so the first connection served
  // already uses them.
  for (Group* group : groups_) {
    if (auto* selector = dynamic_cast<Selector*>(group)) selector->resume();
  }
  // Keeps io.run() from returning while there is momentarily nothing to do; close() releases it.
  work_.emplace(ctx_->io.get_executor());
  for (Group* group : groups_) {
    if (auto* urltest = dynamic_cast<UrlTestGroup*>(group)) {
      asio::co_spawn(ctx_->io, urltest->run(), asio::detached);
    }
  }
  // Turns running totals into per-second rates: totals of 1000 and then 1500 bytes give an uplink
  // of 500 for that second. The context is passed as a parameter and not captured, because
  // parameters are kept in the coroutine's frame while the lambda object is gone after this
  // statement.
  asio::co_spawn(
      ctx_->io,
      [](InstanceContext& ctx) -> awaitable<void> {
        auto timer = ctx.makeTimer();
        int64_t lastUp = 0, lastDown = 0;
        while (!ctx.stopping) {
          timer->expires_after(std::chrono::seconds(1));
          co_await timer->async_wait(kUseAwaitable);
          int64_t up = ctx.traffic.uplinkTotal, down = ctx.traffic.downlinkTotal;
          ctx.traffic.uplink = up - lastUp;
          ctx.traffic.downlink = down - lastDown;
          lastUp = up;
          lastDown = down;
        }
      }(*ctx_),
      asio::detached);
  // Last step: until now this thread alone touched the loop's data, so the set-up above needs no
  // synchronisation with it.
  thread_ = std::thread([this] { ctx_->io.run(); });
  started_ = true;
  ctx_->log(LogLevel::Info, "engine started");
  return Status();
}

// Holds lifeMu_ throughout, so a second caller returns only once the first has finished. Must not
// be called on the loop thread: the join would wait for the very thread that is waiting here,
// until the time limit ends the process.
void Instance::close() {
  std::lock_guard lock(lifeMu_);
  if (closed_) return;
  // Set even when the instance was never started, so that a later start() is refused.
  closed_ = true;
  ctx_->history.setHook(nullptr);
  if (!started_) return;
  ctx_->stopping = true;
  // Inbounds, timers and the tracker belong to the loop thread, so the teardown is posted there.
  // stopping is set first, so a task woken by its cancelled timer sees it and ends.
  asio::post(ctx_->io, [this] {
    for (auto& inbound : inbounds_) inbound->close();
    for (auto& weak : ctx_->timers) {
      if (auto timer = weak.lock()) timer->cancel();
    }
    // The system resolver may never answer; nothing waits for it past this point.
    abandonLookups(ctx_->io);
    ctx_->tracker.closeAll();
  });
  // Without the guard, run() returns as soon as the remaining handlers and coroutines are
  // finished.
  work_.reset();
  // The loop ends once every task has seen the stop; a task that hangs past the bound ends the
  // process rather than leave a half-closed tunnel behind.
  auto done = std::async(std::launch::async, [this] { thread_.join(); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    fatalLine("engine: closing took longer than 10 s");
    std::_Exit(1);
  }
  ctx_->log(LogLevel::Info, "engine closed");
}

Group* Instance::findGroup(const std::string& tag) const {
  for (Group* group : groups_) {
    if (group->tag() == tag) return group;
  }
  return nullptr;
}

Outbound* Instance::outbound(const std::string& tag) const {
  auto it = byTag_.find(tag);
  return it == byTag_.end() ? nullptr : it->second;
}

uint16_t Instance::inboundPort(const std::string& tag) const {
  for (const auto& inbound : inbounds_) {
    if (inbound->tag() == tag) return inbound->port();
  }
  return 0;
}

std::vector<OutboundGroup> Instance::groups() const {
  std::vector<OutboundGroup> out;
  // Every group, one-member ones included: a single-server operator's "smart" group must still
  // be seen to be selected.
  for (Group* group : groups_) {
    OutboundGroup g;
    g.tag = group->tag();
    g.type = group->type();
    g.selectable = group->selectable();
    g.selected = group->selected()->tag();
    for (Outbound* member : group->members()) {
      GroupItem item{member->tag(), member->type()};
      // A member without a stored result keeps the item's initial time and delay.
      if (auto h = ctx_->history.load(member->tag())) {
        item.urlTestTime = h->time;
        item.urlTestDelay = h->delay;
      }
      g.items.push_back(std::move(item));
    }
    out.push_back(std::move(g));
  }
  return out;
}

void Instance::fillStatus(StatusReport& report) const {
  report.trafficAvailable = true;
  // The rates are those of the last full second sampled by the task in start(), and 0 before its
  // first tick; the totals are current.
  report.uplink = ctx_->traffic.uplink;
  report.downlink = ctx_->traffic.downlink;
  report.uplinkTotal = ctx_->traffic.uplinkTotal;
  report.downlinkTotal = ctx_->traffic.downlinkTotal;
  report.connectionsOut = ctx_->tracker.count();
  report.connectionsIn = ctx_->tracker.count();
}

Status Instance::selectOutbound(const std::string& group, const std::string& tag) {
  // The cast gives null both for an unknown tag and for a group of another type, so both report
  // the same error.
  auto* selector = dynamic_cast<Selector*>(findGroup(group));
  if (!selector) return errorf("selector not found: {}", group);
  return selector->select(tag);
}

// Returns once the test is queued; results show up later in the history. A member's failure is not
// reported through this status.
Status Instance::urlTestGroup(const std::string& group) {
  Group* found = findGroup(group);
  if (!found) return errorf("outbound group not found: {}", group);
  asio::co_spawn(
      ctx_->io,
      [](InstanceContext& ctx, Group* group) -> awaitable<void> {
        if (auto* urltest = dynamic_cast<UrlTestGroup*>(group)) {
          co_await urltest->testAll();
        } else {
          // A selector's members are tested too; no choice follows from it. The probe is
          // the deployment probe URL.
          static const ProbeTarget target = *parseProbeUrl(settings::kProbeUrl);
          co_await testMembers(ctx, group->members(), target);
        }
      }(*ctx_, found),
      asio::detached);
  return Status();
}

Status Instance::urlTestGroupAndWait(const std::string& group) {
  {
    // A loop that is not running would leave the wait below without end. The lock covers only this
    // check, so that close() is not held up for the length of a test run.
    std::lock_guard lock(lifeMu_);
    if (!started_ || closed_) return Error("instance is not running");
  }
  auto* urltest = dynamic_cast<UrlTestGroup*>(findGroup(group));
  if (!urltest) return errorf("urltest group not found: {}", group);
  auto done = asio::co_spawn(ctx_->io, urltest->testAll(), asio::use_future);
  // Blocks the calling thread until the loop has run the coroutine, so calling this on the loop
  // thread would deadlock.
  done.wait();
  return Status();
}

namespace {

// An empty list means the rule sets no such condition.
bool matchesAny(const std::vector<std::string>& list, const std::string& value) {
  return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
}

bool matchesCidr(const std::vector<std::string>& cidrs, const std::string& host) {
  if (cidrs.empty()) return true;
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // A host name does not match a CIDR condition; nothing is resolved here.
  if (ec) return false;
  for (const auto& cidr : cidrs) {
    if (address.is_v4() && cidr.find(':') == std::string::npos) {
      auto net = asio::ip::make_network_v4(cidr, ec);
      if (!ec && asio::ip::make_network_v4(address.to_v4(), net.prefix_length()).canonical() ==
                     net.canonical()) {
        return true;
      }
    } else if (address.is_v6() && cidr.find(':') != std::string::npos) {
      auto net = asio::ip::make_network_v6(cidr, ec);
      if (!ec && asio::ip::make_network_v6(address.to_v6(), net.prefix_length()).canonical() ==
                     net.canonical()) {
        return true;
      }
    }
  }
  return false;
}

// Exact names and suffixes form one condition: a hit in either list is enough.
bool matchesDomain(const RouteRuleOptions& rule, const std::string& host) {
  if (rule.domain.empty() && rule.domainSuffix.empty()) return true;
  if (std::find(rule.domain.begin(), rule.domain.end(), host) != rule.domain.end()) return true;
  for (const auto& suffix : rule.domainSuffix) {
    if (host == suffix ||
        (host.ends_with(suffix) && host.size() > suffix.size() &&
         (suffix.front() == '.' || host[host.size() - suffix.size() - 1] == '.'))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Rules are tried in document order and the first match wins. Within a rule, every condition that
// is set must hold, while one hit within a list satisfies that list. Tags are appended to chain,
// which is not cleared first.
Outbound* Instance::route(const std::string& inbound, const Destination& to,
                          const std::string& network, std::vector<std::string>& chain,
                          const RouteMetadata& metadata) const {
  Outbound* chosen = final_;
  for (size_t i = 0; i < options_.route.rules.size(); ++i) {
    const auto& rule = options_.route.rules[i];
    // Protocols are known only once sniffed; no sniffer runs on listen inbounds, so a rule that
    // asks for a protocol does not match their connections.
    if (!rule.protocol.empty() &&
        (metadata.protocol.empty() || std::find(rule.protocol.begin(), rule.protocol.end(),
                                                metadata.protocol) == rule.protocol.end())) {
      continue;
    }
    if (!matchesAny(rule.inbound, inbound) || !matchesAny(rule.network, network)) continue;
    if (!rule.port.empty() &&
        std::find(rule.port.begin(), rule.port.end(), to.port) == rule.port.end()) {
      continue;
    }
    // A sniffed name stands in for an address destination in domain rules.
    const std::string& name = metadata.domain.empty() ? to.host : metadata.domain;
    // The CIDR check looks at the real destination even when a sniffed name is used for the domain
    // check.
    if (!matchesDomain(rule, name) || !matchesCidr(rule.ipCidr, to.host)) continue;
    chosen = ruleOutbounds_[i];
    break;
  }
  chain.push_back(chosen->tag());
  Outbound* leaf = chosen;
  // Groups are followed down to a leaf, recording each step: a selector "proxy" on a group "auto"
  // on "s1" gives the chain proxy, auto, s1. The descent ends because build() makes a group only
  // from members that already exist, so none can contain itself.
  while (auto* group = dynamic_cast<Group*>(leaf)) {
    leaf = group->selected();
    chain.push_back(leaf->tag());
  }
  return leaf;
}

}  // namespace quillnet::engine
