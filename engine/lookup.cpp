#include "engine/lookup.h"

#include <fmt/format.h>
// The system resolver: getaddrinfo is the same call on both systems, only declared elsewhere.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quillnet::engine {
namespace {

using Addresses = std::vector<asio::ip::address>;

// What a lookup thread may still reach once its context is gone.
struct Gate {
  std::mutex mu;
  bool open = true;  // guarded by mu; false once the io_context shuts down
};

// One per io_context. Shut down before the context's queue is destroyed, so that a lookup thread
// never posts into a context that is going away.
class LookupService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit LookupService(asio::execution_context& owner) : service(owner) {}
  void shutdown() override {
    std::lock_guard lock(gate->mu);
    gate->open = false;
  }

  const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // Loop thread only.
  std::vector<std::weak_ptr<asio::steady_timer>> waiting;
  bool abandoned = false;
};

asio::execution_context::id LookupService::id;

// Loop thread only, but kept alive by the lookup thread's post.
struct Pending {
  std::optional<Result<Addresses>> answer;
  std::weak_ptr<asio::steady_timer> wake;
};

Result<Addresses> blockingLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return errorf("lookup {}: {}", host, gai_strerror(rc));
  Addresses out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    asio::ip::address address;
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeaddrinfo(found);
  if (out.empty()) return errorf("lookup {}: no addresses", host);
  return out;
}

}  // namespace

awaitable<Result<Addresses>> systemLookup(asio::any_io_executor executor, std::string host) {
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return Addresses{literal};
  auto& service = asio::use_service<LookupService>(asio::query(executor, asio::execution::context));
  if (service.abandoned) co_return errorf("lookup {}: abandoned", host);
  auto wake = std::make_shared<asio::steady_timer>(executor);
  wake->expires_at(asio::steady_timer::time_point::max());
  std::erase_if(service.waiting, [](const auto& weak) { return weak.expired(); });
  service.waiting.push_back(wake);
  auto pending = std::make_shared<Pending>();
  pending->wake = wake;
  std::thread([gate = service.gate, executor, pending, host] {
    auto answer = blockingLookup(host);
    std::lock_guard lock(gate->mu);
    if (!gate->open) return;
    asio::post(executor, [pending, answer = std::move(answer)]() mutable {
      pending->answer = std::move(answer);
      if (auto timer = pending->wake.lock()) timer->cancel();
    });
  }).detach();
  co_await wake->async_wait(kUseAwaitable);
  if (!pending->answer) co_return errorf("lookup {}: abandoned", host);
  co_return std::move(*pending->answer);
}

void abandonLookups(asio::io_context& io) {
  auto& service = asio::use_service<LookupService>(io);
  service.abandoned = true;
  for (const auto& weak : service.waiting) {
    if (auto timer = weak.lock()) timer->cancel();
  }
  service.waiting.clear();
}

}  // namespace quillnet::engine
