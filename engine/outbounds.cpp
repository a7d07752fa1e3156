/*
 * Opens TCP streams and datagram sockets towards a destination, either straight from this machine
 * or through a group that passes the dial to its selected member. A direct dial resolves the host,
 * opens a socket and hands it to the context's protect callback, if there is one, before the
 * connect or bind. One kind of group is switched by a caller and stores the choice in the cache;
 * the other follows delays that probe workers write to the shared history. Mutexes cover the
 * selections and the history, while the tracker's map and the test-run state have no lock and
 * belong to the loop thread.
 */
#include "engine/outbounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "engine/dns.h"
#include "engine/lookup.h"

namespace quillnet::engine {

std::string Destination::str() const {
  // The brackets keep the colons of an IPv6 literal apart from the port: host "::1" with port 53
  // gives "[::1]:53".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- shared instance state ----

std::optional<UrlTestHistoryStore::History> UrlTestHistoryStore::load(
    const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = histories_.find(tag);
  if (it == histories_.end()) return std::nullopt;
  return it->second;
}

void UrlTestHistoryStore::store(const std::string& tag, History history) {
  {
    std::lock_guard lock(mu_);
    histories_[tag] = history;
  }
  // notify locks mu_ itself, so the block above has to release it first.
  notify();
}

void UrlTestHistoryStore::drop(const std::string& tag) {
  {
    std::lock_guard lock(mu_);
    histories_.erase(tag);
  }
  notify();
}

void UrlTestHistoryStore::setHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  // An empty function is kept as a null pointer, so notify has just the pointer to test.
  hook_ = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
}

void UrlTestHistoryStore::notify() {
  std::shared_ptr<std::function<void()>> hook;
  {
    std::lock_guard lock(mu_);
    // The copy lets the hook run without mu_ held, so it may call back into the store, and keeps
    // it alive if setHook replaces it meanwhile. A replaced hook can therefore still be running
    // after setHook returns.
    hook = hook_;
  }
  if (hook) (*hook)();
}

uint64_t ConnectionTracker::add(Entry entry) {
  uint64_t id = next_++;
  entries_.emplace(id, std::move(entry));
  // Taken from the map's size instead of being counted up and down, so removing an unknown id
  // leaves it correct.
  count_.store(static_cast<int32_t>(entries_.size()));
  return id;
}

void ConnectionTracker::remove(uint64_t id) {
  entries_.erase(id);
  count_.store(static_cast<int32_t>(entries_.size()));
}

void ConnectionTracker::closeThrough(const std::string& tag) {
  // Closing only cancels I/O; the connections remove themselves when their tasks end.
  for (auto& [id, entry] : entries_) {
    if (std::find(entry.chain.begin(), entry.chain.end(), tag) != entry.chain.end()) entry.close();
  }
}

void ConnectionTracker::closeAll() {
  // close must not reach remove before it returns: erasing the current entry would invalidate this
  // loop's iterator.
  for (auto& [id, entry] : entries_) entry.close();
}

void InstanceContext::log(LogLevel level, std::string message) {
  if (logDisabled || !sink || level > logLevel) return;
  sink->WriteMessage(static_cast<uint8_t>(level), std::move(message));
}

std::shared_ptr<asio::steady_timer> InstanceContext::makeTimer() {
  auto timer = std::make_shared<asio::steady_timer>(io);
  // The list holds weak pointers, so the caller's shared_ptr is what keeps a timer alive. Purging
  // here stops the list from growing with timers that are gone.
  std::erase_if(timers, [](const auto& weak) { return weak.expired(); });
  timers.push_back(timer);
  return timer;
}

// ---- system dialer ----

awaitable<Result<std::size_t>> UdpPacketConn::receiveFrom(asio::mutable_buffer buffer,
                                                          Destination& from) {
  udp::endpoint peer;
  auto [ec, n] = co_await socket_.async_receive_from(buffer, peer, kUseAwaitable);
  if (ec) co_return Error(ec.message());
  // The caller's destination is written after a successful receive; on an error it keeps its old
  // value.
  from = Destination{peer.address().to_string(), peer.port()};
  co_return n;
}

awaitable<Status> UdpPacketConn::sendTo(asio::const_buffer buffer, const Destination& to) {
  error_code lec;
  auto literal = asio::ip::make_address(to.host, lec);
  // An error from the parse means the host is a name. One name is remembered at a time, so sending
  // to a, b and a again makes three lookups, while repeated sends to a make one.
  if (lec && to.host != resolvedHost_) {
    Result<std::vector<asio::ip::address>> found = Error("");
    if (resolve_) {
      found = co_await resolve_(to.host);
    } else {
      found = co_await systemLookup(socket_.get_executor(), to.host);
    }
    if (!found.ok()) co_return found.error();
    // Reached after a successful lookup, so a failed one is tried again at the next send.
    resolvedHost_ = to.host;
    resolved_ = std::move(*found);
  }
  const std::vector<asio::ip::address> candidates =
      lec ? resolved_ : std::vector<asio::ip::address>{literal};
  for (const auto& address : candidates) {
    const udp::endpoint endpoint(address, to.port);
    // A socket can't send to the other address family. On an IPv4 socket, an answer of one IPv6
    // and then one IPv4 address sends to the second.
    if (endpoint.protocol() != socket_.local_endpoint().protocol()) continue;
    auto [ec, n] = co_await socket_.async_send_to(buffer, endpoint, kUseAwaitable);
    // The first address of the right family decides the result; a failed send does not move on to
    // the next one.
    if (ec) co_return Error(ec.message());
    co_return Status();
  }
  co_return errorf("no address of {} for this socket", to.host);
}

void UdpPacketConn::close() {
  // The overload with an error code does not throw. A receive still waiting on the socket ends
  // with an error.
  error_code ignored;
  socket_.close(ignored);
}

awaitable<Result<std::vector<asio::ip::address>>> resolveHost(InstanceContext& ctx,
                                                              const std::string& host) {
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  // "localhost" goes to the system resolver even while names are otherwise resolved by the engine.
  if (ctx.dns && ctx.resolveWithDns && host != "localhost")
    co_return co_await ctx.dns->lookup(host);
  co_return co_await systemLookup(ctx.io.get_executor(), host);
}

awaitable<Result<StreamPtr>> SystemDialer::dialTcp(const Destination& to) {
  auto addresses = co_await resolveHost(ctx_, to.host);
  if (!addresses.ok()) co_return addresses.error();
  // This start value is what an empty address list reports; after that, ec holds the failure of
  // the latest attempt.
  error_code ec = asio::error::host_not_found;
  for (const auto& address : *addresses) {
    // A new socket for each attempt, since the next address may be of another family and a failed
    // connect leaves the old one unusable.
    tcp::socket socket(executor_);
    const tcp::endpoint endpoint(address, to.port);
    socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    // Has to sit between open and connect: the callback needs a native handle and must act before
    // the first packet leaves. A refusal ends the whole dial instead of trying the next address.
    if (ctx_.protect) {
      if (Status s = ctx_.protect(socket.native_handle(), address); !s.ok()) {
        co_return wrapError(fmt::format("dial {}", to.str()), s.error());
      }
    }
    auto [cec] = co_await socket.async_connect(endpoint, kUseAwaitable);
    ec = cec;
    if (ec) continue;
    // The result is not checked, so a connection that refuses the option is still returned.
    socket.set_option(tcp::no_delay(true), ec);
    co_return StreamPtr(std::make_unique<TcpStream>(std::move(socket)));
  }
  co_return errorf("dial {}: {}", to.str(), ec.message());
}

awaitable<Result<PacketConnPtr>> SystemDialer::listenPacket(const Destination& to) {
  auto addresses = co_await resolveHost(ctx_, to.host);
  if (!addresses.ok()) co_return addresses.error();
  if (addresses->empty()) co_return errorf("lookup {}: no addresses", to.host);
  // The first address fixes the socket's family for good; sendTo later skips addresses of the
  // other one.
  const asio::ip::address& address = addresses->front();
  udp::socket socket(executor_);
  error_code ec;
  socket.open(address.is_v4() ? udp::v4() : udp::v6(), ec);
  if (ec) co_return errorf("listen packet: {}", ec.message());
  if (ctx_.protect) {
    if (Status s = ctx_.protect(socket.native_handle(), address); !s.ok()) {
      co_return wrapError("listen packet", s.error());
    }
  }
  // Bound now, as the first send would bind it: on Windows a socket not yet bound has no local
  // address and takes no receive.
  socket.bind(udp::endpoint(address.is_v4() ? udp::v4() : udp::v6(), 0), ec);
  if (ec) co_return errorf("listen packet: {}", ec.message());
  // The resolver captures the context and not this dialer, so the returned socket may outlive the
  // dialer but not the context.
  InstanceContext& ctx = ctx_;
  co_return PacketConnPtr(std::make_unique<UdpPacketConn>(
      std::move(socket), [&ctx](const std::string& host) { return resolveHost(ctx, host); }));
}

// ---- groups ----

awaitable<Result<StreamPtr>> Group::dialTcp(const Destination& to) {
  // The member is picked once, when the dial starts; a later switch affects later dials. If the
  // member is itself a group, it picks again in turn.
  co_return co_await selected()->dialTcp(to);
}

awaitable<Result<PacketConnPtr>> Group::listenPacket(const Destination& to) {
  co_return co_await selected()->listenPacket(to);
}

Selector::Selector(InstanceContext& ctx, std::string tag, std::vector<Outbound*> members,
                   Outbound* initial, bool interrupt)
    : Group("selector", std::move(tag), std::move(members)),
      ctx_(ctx),
      interrupt_(interrupt),
      selected_(initial) {}

Outbound* Selector::selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

void Selector::resume() {
  if (!ctx_.cache) return;
  auto remembered = ctx_.cache->loadSelected(tag());
  if (!remembered) return;
  // A remembered tag that no member carries leaves the initial selection in place.
  for (Outbound* member : members_) {
    if (member->tag() == *remembered) {
      std::lock_guard lock(mu_);
      selected_ = member;
      return;
    }
  }
}

Status Selector::select(const std::string& tag) {
  auto it =
      std::find_if(members_.begin(), members_.end(), [&](Outbound* m) { return m->tag() == tag; });
  // An unknown tag returns before the selection or the cache is touched.
  if (it == members_.end()) return errorf("outbound not found in group {}: {}", this->tag(), tag);
  bool changed;
  {
    std::lock_guard lock(mu_);
    // Compared and replaced under one lock, so concurrent calls each compare with the value they
    // really replace.
    changed = selected_ != *it;
    selected_ = *it;
  }
  if (ctx_.cache) ctx_.cache->storeSelected(this->tag(), tag);
  if (changed && interrupt_) {
    // The tracker's map has no lock, so the walk is posted to the loop. It matches this group's
    // own tag in the chain, which spares connections that reach the same member another way. The
    // handler holds a plain this, so the group must outlive it.
    asio::post(ctx_.io, [this] { ctx_.tracker.closeThrough(this->tag()); });
  }
  ctx_.log(LogLevel::Info, fmt::format("outbound/selector[{}]: selected {}", this->tag(), tag));
  return Status();
}

// The member list must not be empty: its first entry is the selection until a test run picks
// another.
UrlTestGroup::UrlTestGroup(InstanceContext& ctx, std::string tag, std::vector<Outbound*> members,
                           ProbeTarget target, std::chrono::milliseconds interval,
                           int64_t toleranceMs)
    : Group("urltest", std::move(tag), std::move(members)),
      ctx_(ctx),
      target_(std::move(target)),
      interval_(interval),
      toleranceMs_(toleranceMs),
      selected_(members_.front()) {}

Outbound* UrlTestGroup::selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

void UrlTestGroup::updateSelected() {
  Outbound* best = nullptr;
  uint16_t bestDelay = 0;
  for (Outbound* member : members_) {
    auto h = ctx_.history.load(member->tag());
    if (!h) continue;
    // The strict comparison gives a tie to the member listed first.
    if (!best || h->delay < bestDelay) {
      best = member;
      bestDelay = h->delay;
    }
  }
  // With no result for any member there is nothing to compare, so the selection stays.
  if (!best) return;
  std::lock_guard lock(mu_);
  // Keep the current member while it is within the tolerance of the fastest.
  if (auto current = ctx_.history.load(selected_->tag());
      current && current->delay <= int64_t(bestDelay) + toleranceMs_) {
    // With a fastest delay of 100 and a tolerance of 50, a current member at 150 stays and one at
    // 151 is replaced. A member whose last test failed has no history, so it is replaced too.
    return;
  }
  selected_ = best;
}

awaitable<void> UrlTestGroup::testAll() {
  if (testing_) {
    // A run is already going: wait for it instead of starting a second one.
    auto waiter =
        std::make_shared<asio::steady_timer>(ctx_.io, asio::steady_timer::time_point::max());
    // This timer never expires by itself; the cancel at the end of the current run is what wakes
    // it.
    waiters_.push_back(waiter);
    co_await waiter->async_wait(kUseAwaitable);
    co_return;
  }
  testing_ = true;
  co_await testMembers(ctx_, members_, target_);
  // Comes before the waiters are woken, so they resume with the new selection in place.
  updateSelected();
  testing_ = false;
  // cancel just queues the wake-ups, and each waiting coroutine holds its own pointer to its
  // timer, so the list can be cleared right after.
  for (auto& waiter : waiters_) waiter->cancel();
  waiters_.clear();
}

awaitable<void> UrlTestGroup::run() {
  auto timer = ctx_.makeTimer();
  while (!ctx_.stopping) {
    co_await testAll();
    // Closing may have cancelled the timers while the tests ran; a wait armed now would
    // outlive the close.
    if (ctx_.stopping) break;
    // The interval counts from the end of a run: tests taking 10 s with an interval of 60 s start
    // 70 s apart.
    timer->expires_after(interval_);
    co_await timer->async_wait(kUseAwaitable);
  }
}

namespace {

// Shared by the workers of one run. next is their common queue position and needs no lock on the
// loop thread; done never expires and serves as a signal to cancel.
struct TestRun {
  std::vector<Outbound*> members;
  size_t next = 0;
  int workers = 0;
  asio::steady_timer done;
  explicit TestRun(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
};

// ctx and target outlive the run: testMembers waits for every worker.
awaitable<void> testWorker(InstanceContext& ctx, std::shared_ptr<TestRun> run,
                           const ProbeTarget& target) {
  while (run->next < run->members.size() && !ctx.stopping) {
    // The position moves on before the probe suspends, so another worker resuming meanwhile takes
    // the next member and not this one.
    Outbound* member = run->members[run->next++];
    auto delay = co_await probeOnce(*member, target, ctx.tls.get(), ctx.setup.urlTestTimeout);
    if (delay.ok()) {
      ctx.history.store(member->tag(), {std::time(nullptr), *delay});
      ctx.log(LogLevel::Debug, fmt::format("outbound/{}: url test: {} ms", member->tag(), *delay));
    } else {
      // Removes the older delay as well, so a member that now fails can't win on a past result.
      ctx.history.drop(member->tag());
      ctx.log(LogLevel::Debug, fmt::format("outbound/{}: url test failed: {}", member->tag(),
                                           delay.error().message()));
    }
  }
  // The last worker to finish wakes testMembers.
  if (--run->workers == 0) run->done.cancel();
}

}  // namespace

awaitable<void> testMembers(InstanceContext& ctx, const std::vector<Outbound*>& members,
                            const ProbeTarget& target) {
  auto run = std::make_shared<TestRun>(ctx.io);
  // Each member once, also when a tag appears twice in the list.
  for (Outbound* m : members) {
    if (std::find(run->members.begin(), run->members.end(), m) == run->members.end()) {
      run->members.push_back(m);
    }
  }
  if (run->members.empty()) co_return;
  // A limit of 10 with 3 members gives 3 workers; a limit of 0 or less still gives one.
  int n = std::max(1, std::min<int>(ctx.setup.urlTestConcurrency, int(run->members.size())));
  // Set in full before the first spawn: a worker may finish inside co_spawn, and a count raised
  // step by step could reach 0 too early.
  run->workers = n;
  for (int i = 0; i < n; ++i) asio::co_spawn(ctx.io, testWorker(ctx, run, target), asio::detached);
  // Spawned from the loop thread, a worker runs at once until it first waits; when closing has
  // begun, every worker may already have ended, and its cancel found no wait to end.
  if (run->workers > 0) co_await run->done.async_wait(kUseAwaitable);
}

}  // namespace quillnet::engine
