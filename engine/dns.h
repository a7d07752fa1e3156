#pragma once

// The engine's resolver: the document's DNS servers ("https://…/dns-query" over their detour,
// "rcode://…" fixed answers, plain UDP), its domain rules, and a cache that keeps each answer for
// its TTL. Engine sources only; every member runs on the instance's loop thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/instance.h"

namespace quillnet::engine {

// One way of sending a query to a server.
class DnsTransport {
 public:
  virtual ~DnsTransport() = default;
  virtual awaitable<Result<std::vector<uint8_t>>> exchange(std::vector<uint8_t> query) = 0;
  // The same server reached through another dialer.
  virtual std::unique_ptr<DnsTransport> through(Dialer& dialer) const = 0;
};

class DnsRouter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `outbound` finds the detour of a server by tag; servers without a detour use `direct`.
  // Errors name the server whose address cannot be used.
  static Result<std::unique_ptr<DnsRouter>> create(
      InstanceContext& ctx, const DnsOptions& options,
      const std::function<Dialer*(const std::string&)>& outbound, Dialer& direct, Clock clock = {});
  ~DnsRouter();

  // Answers one query in wire format. Never fails: a query that cannot be answered gets a
  // "server failure" reply, a malformed one "format error" (or nothing when it is unreadable).
  awaitable<std::vector<uint8_t>> exchange(std::vector<uint8_t> query);

  // The addresses of a host name (IPv4 first, IPv6 when there is none). With `via`, the chosen
  // server is reached through that dialer instead of its detour, and only by its address (a
  // server named by a host name fails: the lookup would need itself).
  awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host, Dialer* via = nullptr);

  // The tag of the server a name is sent to.
  const std::string& serverFor(const std::string& name) const;

 private:
  struct Server {
    std::string tag;
    std::unique_ptr<DnsTransport> transport;
  };
  struct Cached {
    std::vector<uint8_t> reply;
    std::chrono::steady_clock::time_point stored, expires;
  };
  DnsRouter(InstanceContext& ctx, DnsOptions options, Clock clock);
  awaitable<Result<std::vector<uint8_t>>> resolve(const std::vector<uint8_t>& query,
                                                  Dialer* via = nullptr);

  InstanceContext& ctx_;
  DnsOptions options_;
  Clock clock_;
  std::vector<Server> servers_;
  size_t default_ = 0;
  std::map<std::string, Cached> cache_;
  uint16_t nextId_ = 1;
};

}  // namespace quillnet::engine
