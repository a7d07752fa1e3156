#pragma once

// The outbounds an instance is built from. Engine sources only.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/instance.h"

namespace quillnet::engine {

// The addresses of a host the engine itself connects to: literals at once; while traffic is
// captured the engine's resolver (the system resolver would itself be captured), otherwise the
// system resolver, abandoned when the instance closes.
awaitable<Result<std::vector<asio::ip::address>>> resolveHost(InstanceContext& ctx,
                                                              const std::string& host);

// A datagram socket of this machine. A name in a destination is looked up with `resolve` (the
// system resolver when empty) at its first send and kept for the socket's life.
class UdpPacketConn final : public PacketConn {
 public:
  explicit UdpPacketConn(udp::socket socket, NameResolver resolve = {})
      : socket_(std::move(socket)), resolve_(std::move(resolve)) {}
  awaitable<Result<std::size_t>> receiveFrom(asio::mutable_buffer buffer,
                                             Destination& from) override;
  awaitable<Status> sendTo(asio::const_buffer buffer, const Destination& to) override;
  void close() override;

 private:
  udp::socket socket_;
  NameResolver resolve_;
  std::string resolvedHost_;
  std::vector<asio::ip::address> resolved_;
};

// Resolves host names (resolveHost) and connects from this machine ("direct", and the dialer of
// every outbound without a "detour"). While traffic is captured its sockets escape the capture.
class SystemDialer final : public Dialer {
 public:
  explicit SystemDialer(InstanceContext& ctx) : ctx_(ctx), executor_(ctx.io.get_executor()) {}
  awaitable<Result<StreamPtr>> dialTcp(const Destination& to) override;
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination& to) override;

 private:
  InstanceContext& ctx_;
  asio::any_io_executor executor_;
};

// Dials through the outbound named by a "detour"; bound once every outbound exists.
class DetourDialer final : public Dialer {
 public:
  void bind(Dialer* target) { target_ = target; }
  awaitable<Result<StreamPtr>> dialTcp(const Destination& to) override {
    co_return co_await target_->dialTcp(to);
  }
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination& to) override {
    co_return co_await target_->listenPacket(to);
  }

 private:
  Dialer* target_ = nullptr;
};

class DirectOutbound final : public Outbound {
 public:
  DirectOutbound(std::string tag, Dialer& dialer)
      : Outbound("direct", std::move(tag)), dialer_(dialer) {}
  awaitable<Result<StreamPtr>> dialTcp(const Destination& to) override {
    co_return co_await dialer_.dialTcp(to);
  }
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination& to) override {
    co_return co_await dialer_.listenPacket(to);
  }

 private:
  Dialer& dialer_;
};

// Refuses every connection with one fixed error: "block", "dns" until the resolver carries
// queries, and the protocols that are not carried yet.
class RefusingOutbound final : public Outbound {
 public:
  RefusingOutbound(std::string type, std::string tag, std::string reason)
      : Outbound(std::move(type), std::move(tag)), reason_(std::move(reason)) {}
  awaitable<Result<StreamPtr>> dialTcp(const Destination&) override { co_return Error(reason_); }
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination&) override {
    co_return Error(reason_);
  }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

class Selector final : public Group {
 public:
  Selector(InstanceContext& ctx, std::string tag, std::vector<Outbound*> members, Outbound* initial,
           bool interrupt);
  Outbound* selected() const override;
  bool selectable() const override { return true; }
  // Resumes the selection remembered in the cache file when that member still exists.
  void resume();
  Status select(const std::string& tag);

 private:
  InstanceContext& ctx_;
  bool interrupt_;
  mutable std::mutex mu_;
  Outbound* selected_;  // guarded by mu_
};

class UrlTestGroup final : public Group {
 public:
  UrlTestGroup(InstanceContext& ctx, std::string tag, std::vector<Outbound*> members,
               ProbeTarget target, std::chrono::milliseconds interval, int64_t toleranceMs);
  Outbound* selected() const override;
  // Tests every member, at most the set-up number at once; runs that overlap share one run.
  awaitable<void> testAll();
  // Periodic tests until the instance stops.
  awaitable<void> run();

 private:
  void updateSelected();
  InstanceContext& ctx_;
  ProbeTarget target_;
  std::chrono::milliseconds interval_;
  int64_t toleranceMs_;
  bool testing_ = false;                                      // loop thread only
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;  // loop thread only
  mutable std::mutex mu_;
  Outbound* selected_;  // guarded by mu_
};

// Tests members concurrently (at most `concurrency` at once), storing or dropping each result in
// the history store. Loop thread.
awaitable<void> testMembers(InstanceContext& ctx, const std::vector<Outbound*>& members,
                            const ProbeTarget& target);

}  // namespace quillnet::engine
