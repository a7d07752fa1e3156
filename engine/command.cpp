/*
 * Carries commands over loopback TCP between a server attached to the engine service and clients
 * that select an outbound, request a URL test or follow status and group reports. A client opens
 * with one Hello frame holding the shared secret; the server then answers once or streams until
 * either side closes. Server coroutines share one loop thread, so their sets, version counter and
 * closing flag need no lock, and other threads reach them by posting. The client uses blocking
 * sockets, with a reader thread for each stream that passes reports to the handler.
 */
#include "engine/command.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <list>
#include <set>
#include <thread>

#include "common/descriptors.h"
#include "engine/asio.h"
#include "engine/command_internal.h"
#include "engine/command_wire.h"
#include "engine/engine.h"
#include "engine/instance.h"
#include "engine/process.h"
#include "engine/secret.h"
#include "engine/service.h"

namespace quillnet::engine {

namespace {

using namespace asio::experimental::awaitable_operators;

// Lower bounds on the interval a client may ask for: a request of 0 ns gets status reports a
// second apart and group reports at least 100 ms apart.
constexpr auto kMinStatusInterval = std::chrono::seconds(1);
constexpr auto kMinGroupInterval = std::chrono::milliseconds(100);
constexpr auto kHelloDeadline = std::chrono::seconds(1);
constexpr size_t kMaxUnproven = 64;

// Reads the header, then as many body bytes as it announces; bodyLength judges that number against
// the limit before the body is allocated. Socket failures come back as an Error value, not an
// exception, so the race in serveConnection counts them as a finished read.
awaitable<Result<wire::Frame>> readFrame(tcp::socket& socket, size_t limit) {
  std::array<uint8_t, wire::kHeaderSize> header{};
  auto [hec, hn] = co_await asio::async_read(socket, asio::buffer(header), kUseAwaitable);
  if (hec) co_return Error(hec.message());
  auto length = wire::bodyLength(header.data(), limit);
  if (!length.ok()) co_return length.error();
  std::string body(*length, '\0');
  auto [bec, bn] = co_await asio::async_read(socket, asio::buffer(body), kUseAwaitable);
  if (bec) co_return Error(bec.message());
  co_return wire::decodeBody(body);
}

}  // namespace

// ---- server ----

class CommandServerImpl : public std::enable_shared_from_this<CommandServerImpl> {
 public:
  CommandServerImpl(CommandServerHandler* handler) : handler_(handler) {}

  // The object must already be owned by a shared_ptr, because the accept loop takes a share in it.
  // A failure returns before the thread starts, which leaves close() nothing to do.
  Status start() {
    auto secret = commandSecret();
    if (!secret.ok()) return secret.error();
    secret_ = *secret;
    error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(commandPort()));
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errorf("listen command port {}: {}", endpoint.port(), ec.message());
    // Asks the socket for its port, since binding to port 0 lets the system choose one.
    setBoundCommandPort(acceptor_.local_endpoint(ec).port());
    // Keeps run() from returning while nothing is pending, until close() resets it.
    work_.emplace(io_.get_executor());
    asio::co_spawn(io_, acceptLoop(shared_from_this()), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return Status();
  }

  // Must run on a thread other than the loop's, which cannot join itself. The posted step closes
  // the sockets and wakes the waiters; with the guard gone, run() returns once the last coroutine
  // has ended. A second call, or one before start(), finds no joinable thread and returns.
  void close() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      closing_ = true;
      for (auto* socket : sockets_) socket->close(ignored);
      for (auto* timer : waiters_) timer->cancel();
    });
    work_.reset();
    thread_.join();
  }

  ~CommandServerImpl() { close(); }

  // Swaps the service under the lock but sets the hooks outside it. The new hook holds only a weak
  // reference, so a service that outlives the server does not keep it alive. The closing signal
  // makes open group streams report the new service, or an empty list when it is null.
  void setService(std::shared_ptr<EngineService> service) {
    std::shared_ptr<EngineService> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(service_, service);
    }
    if (old && old != service) old->instance().history().setHook(nullptr);
    if (service) {
      std::weak_ptr<CommandServerImpl> weak = shared_from_this();
      service->instance().history().setHook([weak] {
        if (auto self = weak.lock()) self->signalGroups();
      });
    }
    signalGroups();
  }

  // Any thread: a change that group streams report.
  void signalGroups() {
    // Cancelling only wakes a waiter; the raised version tells groupStream that a report is due,
    // so a signal that comes while it is writing or pausing still counts.
    asio::post(io_, [self = shared_from_this()] {
      ++self->groupVersion_;
      for (auto* timer : self->waiters_) timer->cancel();
    });
  }

 private:
  // Returns a share of its own, so the service stays alive through the caller's work even if
  // setService replaces it meanwhile.
  std::shared_ptr<EngineService> service() {
    std::lock_guard lock(mu_);
    return service_;
  }

  // The parameter keeps the server alive for as long as the coroutine is suspended. An accept
  // error does not end the loop while the acceptor is still open.
  static awaitable<void> acceptLoop(std::shared_ptr<CommandServerImpl> self) {
    asio::steady_timer pause(self->io_);
    while (self->acceptor_.is_open()) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(kUseAwaitable);
      if (ec) {
        if (!self->acceptor_.is_open()) break;
        if (acceptShouldPause(ec)) {
          // Closing cancels the pause with the other waiters.
          pause.expires_after(kAcceptPause);
          self->waiters_.insert(&pause);
          co_await pause.async_wait(kUseAwaitable);
          self->waiters_.erase(&pause);
        }
        continue;
      }
      asio::co_spawn(self->io_, serve(self, std::move(socket)), asio::detached);
    }
  }

  // Owns the socket while the sets hold bare pointers to it, so both must let go before this
  // returns, after an exception too. The first check catches a connection accepted just before
  // close() ran, whose socket was not yet in sockets_ to be closed.
  static awaitable<void> serve(std::shared_ptr<CommandServerImpl> self, tcp::socket socket) {
    if (self->closing_) co_return;
    self->sockets_.insert(&socket);
    try {
      co_await self->serveConnection(socket);
    } catch (const std::exception&) {
      // A failing connection ends alone; the server goes on.
    }
    self->sockets_.erase(&socket);
    self->unproven_.remove(&socket);
    error_code ignored;
    socket.close(ignored);
  }

  awaitable<void> serveConnection(tcp::socket& socket) {
    // The first frame must arrive soon and carry the secret; anything else drops the connection.
    // Only so many may wait for it at once: a new one drops the one that has waited longest.
    if (unproven_.size() >= kMaxUnproven) {
      // With 64 waiting, the 65th closes the oldest, whose pending read then fails and ends its
      // coroutine.
      error_code ignored;
      unproven_.front()->close(ignored);
      unproven_.pop_front();
    }
    unproven_.push_back(&socket);
    asio::steady_timer deadline(io_, kHelloDeadline);
    // The half that finishes first cancels the other. Index 0 means the read ended, with a frame
    // or an error; index 1 means the second ran out.
    auto first =
        co_await (readFrame(socket, wire::kMaxHelloFrame) || deadline.async_wait(kUseAwaitable));
    unproven_.remove(&socket);
    if (first.index() != 0) co_return;
    auto& frame = std::get<0>(first);
    if (!frame.ok() || frame->type != wire::FrameType::Hello) co_return;
    auto hello = wire::decodeHello(frame->payload);
    if (!hello.ok()) co_return;
    // Takes the same time wherever the bytes differ, so the delay tells nothing about the secret.
    if (CRYPTO_memcmp(hello->secret.data(), secret_.data(), secret_.size()) != 0) co_return;

    switch (hello->command) {
      // The streams only write, so watchClose reads beside them; without it a quiet group stream
      // would not notice a departed client until its next report.
      case Command::Status:
        co_await (statusStream(socket, hello->intervalNs) || watchClose(socket));
        break;
      case Command::Group:
        co_await (groupStream(socket, hello->intervalNs) || watchClose(socket));
        break;
      case Command::SelectOutbound:
      case Command::URLTest: {
        Status result = runRequest(*hello);
        std::string reply = wire::encodeReply(
            {result.ok(), result.ok() ? std::string() : result.error().message()});
        co_await asio::async_write(socket, asio::buffer(reply), kUseAwaitable);
        break;
      }
    }
  }

  // Runs on the loop thread, so the other connections wait until the instance returns.
  Status runRequest(const wire::Hello& hello) {
    auto attached = service();
    if (!attached) return Error("service not ready");
    if (hello.command == Command::SelectOutbound) {
      return attached->instance().selectOutbound(hello.groupTag, hello.outboundTag);
    }
    return attached->instance().urlTestGroup(hello.groupTag);
  }

  // Streams end when the client closes or sends anything after its request.
  static awaitable<void> watchClose(tcp::socket& socket) {
    std::array<char, 1> byte{};
    co_await socket.async_read_some(asio::buffer(byte), kUseAwaitable);
  }

  // Sends the first report at once, then one after each interval. With no service attached, a
  // report still carries the process's memory.
  awaitable<void> statusStream(tcp::socket& socket, int64_t intervalNs) {
    auto interval = std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(intervalNs),
                                                       kMinStatusInterval);
    asio::steady_timer timer(io_);
    for (;;) {
      StatusReport report;
      report.memory = residentBytes();
      report.goroutines = 1;
      if (auto attached = service()) attached->instance().fillStatus(report);
      std::string frame = wire::encodeStatus(report);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), kUseAwaitable);
      if (ec) co_return;
      timer.expires_after(interval);
      co_await timer.async_wait(kUseAwaitable);
      if (closing_) co_return;
    }
  }

  awaitable<void> groupStream(tcp::socket& socket, int64_t intervalNs) {
    auto interval =
        std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(intervalNs), kMinGroupInterval);
    asio::steady_timer timer(io_);
    for (;;) {
      // Noted before the write suspends, so later signals show as a difference. If 4 was sent and
      // three signals raise the version to 7 during the pause, the wait below is skipped and one
      // report covers all three.
      uint64_t sent = groupVersion_;
      std::vector<OutboundGroup> groups;
      if (auto attached = service()) groups = attached->instance().groups();
      std::string frame = wire::encodeGroups(groups);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), kUseAwaitable);
      if (ec) co_return;
      // Changes during the interval merge into the next report.
      timer.expires_after(interval);
      co_await timer.async_wait(kUseAwaitable);
      // Registered for signals while waiting; a cancelled stream unwinds through the guard.
      struct Waiting {
        std::set<asio::steady_timer*>& set;
        asio::steady_timer* timer;
        ~Waiting() { set.erase(timer); }
      } waiting{waiters_, &timer};
      waiters_.insert(&timer);
      // Nothing suspends between this check and the wait, so no signal can slip in between. The
      // timer never expires by itself; only a cancel ends the wait, and the condition then decides
      // whether there was a reason.
      while (groupVersion_ == sent && !closing_) {
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(kUseAwaitable);
      }
      if (closing_) co_return;
    }
  }

  CommandServerHandler* handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::array<uint8_t, kSecretSize> secret_{};
  std::mutex mu_;
  std::shared_ptr<EngineService> service_;  // guarded by mu_
  // Loop thread only.
  uint64_t groupVersion_ = 0;
  bool closing_ = false;
  // Sockets living in serve's coroutine frames, listed so that close() can end their pending reads
  // and writes.
  std::set<tcp::socket*> sockets_;
  std::set<asio::steady_timer*> waiters_;
  std::list<tcp::socket*> unproven_;  // connections still to show the secret, oldest first
};

CommandServer::CommandServer(CommandServerHandler* handler, int /*logLimit*/)
    : impl_(std::make_shared<CommandServerImpl>(handler)) {}
// The explicit close is needed because the accept loop holds its own share of the implementation,
// so dropping impl_ alone would leave the server running.
CommandServer::~CommandServer() { impl_->close(); }
Status CommandServer::start() { return impl_->start(); }
void CommandServer::close() { impl_->close(); }
void CommandServer::setService(std::shared_ptr<EngineService> service) {
  impl_->setService(std::move(service));
}

// ---- client ----

namespace {

std::mutex sleepMu;
std::function<void(std::chrono::milliseconds)> retrySleep;  // guarded by sleepMu

// Copies the hook and releases the lock before calling it, so a slow hook does not block its
// replacement.
void sleepBeforeRetry(std::chrono::milliseconds wait) {
  std::function<void(std::chrono::milliseconds)> hook;
  {
    std::lock_guard lock(sleepMu);
    hook = retrySleep;
  }
  if (hook) {
    hook(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

// Blocking connection with the request sent; reads time out after `readTimeout` (0: never).
Result<tcp::socket> openConnection(asio::io_context& io, const wire::Hello& request, int attempts,
                                   std::chrono::seconds readTimeout) {
  auto secret = commandSecret();
  if (!secret.ok()) return secret.error();
  wire::Hello hello = request;
  hello.secret = *secret;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(commandPort()));
  tcp::socket socket(io);
  error_code ec;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // A socket whose connect failed is closed before the next try, and connect opens it again. The
    // waits grow by 50 ms: 100 after the first failure, 150 after the second.
    socket.close(ec);
    socket.connect(endpoint, ec);
    if (!ec) break;
    sleepBeforeRetry(std::chrono::milliseconds(100 + 50 * attempt));
  }
  if (ec) return errorf("dial command server: {}", ec.message());
  if (readTimeout.count() > 0) setReceiveTimeout(socket, readTimeout);
  std::string frame = wire::encodeHello(hello);
  asio::write(socket, asio::buffer(frame), ec);
  if (ec) return errorf("write command: {}", ec.message());
  return socket;
}

Result<wire::Frame> readFrameSync(tcp::socket& socket) {
  std::array<uint8_t, wire::kHeaderSize> header{};
  error_code ec;
  asio::read(socket, asio::buffer(header), ec);
  if (ec) return Error(ec.message());
  auto length = wire::bodyLength(header.data(), wire::kMaxFrame);
  if (!length.ok()) return length.error();
  std::string body(*length, '\0');
  asio::read(socket, asio::buffer(body), ec);
  if (ec) return Error(ec.message());
  return wire::decodeBody(body);
}

// Makes one connection attempt, sends the command and waits up to 10 seconds for each read of the
// reply. The context never runs, as all calls block, but it must outlive the socket and so is
// declared first. A refusal by the server becomes an Error with the server's message.
Status request(Command command, std::string_view group, std::string_view outbound) {
  asio::io_context io;
  wire::Hello hello;
  hello.command = command;
  hello.groupTag = std::string(group);
  hello.outboundTag = std::string(outbound);
  auto socket = openConnection(io, hello, 1, std::chrono::seconds(10));
  if (!socket.ok()) return socket.error();
  auto frame = readFrameSync(*socket);
  if (!frame.ok()) return wrapError("read command result", frame.error());
  if (frame->type != wire::FrameType::Result) return Error("unexpected command reply");
  auto reply = wire::decodeReply(frame->payload);
  if (!reply.ok()) return reply.error();
  if (!reply->ok) return Error(reply->message);
  return Status();
}

}  // namespace

// An empty function brings back the real sleep.
void setClientRetrySleepForTest(std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(sleepMu);
  retrySleep = std::move(sleep);
}

class CommandClientImpl {
 public:
  CommandClientImpl(CommandClientHandler* handler, CommandClientOptions options)
      : handler_(handler), options_(options) {}
  ~CommandClientImpl() { disconnect(); }

  // Retries up to ten times, which gives a server that is still starting time to listen. Reads
  // have no time limit, because a group stream stays silent while nothing changes.
  Status connect() {
    if (options_.command != Command::Status && options_.command != Command::Group) {
      return Error("command is not a stream");
    }
    wire::Hello hello;
    hello.command = options_.command;
    hello.intervalNs = options_.statusIntervalNs;
    auto socket = openConnection(io_, hello, 10, std::chrono::seconds(0));
    if (!socket.ok()) return socket.error();
    socket_.emplace(std::move(*socket));
    // Called before the reader thread exists, so the handler sees Connected ahead of any report.
    handler_->Connected();
    thread_ = std::thread([this] { readLoop(); });
    return Status();
  }

  // Sets the flag first, so the read that fails next is not reported as a lost connection. The
  // shutdown wakes the blocked reader; the socket is closed only after the join, when no thread
  // uses it. Must not be called from a callback on the reader thread, which would join itself.
  void disconnect() {
    stopping_ = true;
    if (socket_) {
      error_code ignored;
      socket_->shutdown(tcp::socket::shutdown_both, ignored);
    }
    if (thread_.joinable()) thread_.join();
    if (socket_) {
      error_code ignored;
      socket_->close(ignored);
    }
  }

 private:
  // Accepts only the frame type that matches the command. The first read, decoding or type error
  // ends the loop, so Disconnected is called at most once, and not at all after disconnect().
  void readLoop() {
    for (;;) {
      auto frame = readFrameSync(*socket_);
      Status status;
      if (!frame.ok()) {
        status = frame.error();
      } else if (frame->type == wire::FrameType::Status && options_.command == Command::Status) {
        auto report = wire::decodeStatus(frame->payload);
        if (report.ok())
          handler_->WriteStatus(*report);
        else
          status = report.error();
      } else if (frame->type == wire::FrameType::Groups && options_.command == Command::Group) {
        auto groups = wire::decodeGroups(frame->payload);
        if (groups.ok())
          handler_->WriteGroups(*groups);
        else
          status = groups.error();
      } else {
        status = Error("unexpected frame");
      }
      if (!status.ok()) {
        if (!stopping_) handler_->Disconnected(status.error().message());
        return;
      }
    }
  }

  CommandClientHandler* handler_;
  CommandClientOptions options_;
  asio::io_context io_;
  std::optional<tcp::socket> socket_;
  std::thread thread_;
  // Written by the thread that disconnects and read by the reader thread, hence atomic.
  std::atomic<bool> stopping_{false};
};

CommandClient::CommandClient(CommandClientHandler* handler, CommandClientOptions options)
    : impl_(std::make_unique<CommandClientImpl>(handler, options)) {}
CommandClient::~CommandClient() = default;
Status CommandClient::connect() { return impl_->connect(); }
void CommandClient::disconnect() { impl_->disconnect(); }

Status selectOutbound(std::string_view groupTag, std::string_view outboundTag) {
  return request(Command::SelectOutbound, groupTag, outboundTag);
}

Status urlTest(std::string_view groupTag) { return request(Command::URLTest, groupTag, {}); }

}  // namespace quillnet::engine
