// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <mutex>

#include "common/win32.h"
#include "engine/tun_plan.h"
#include "engine/wfp.h"
#include "tunnel/lockdown.h"

namespace quillnet::tunnel {
namespace {

std::vector<engine::FilterOpening> openings(const LockdownPlan& plan) {
  std::vector<engine::FilterOpening> list;
  for (const LockdownEndpoint& server : plan.servers) list.push_back({server.address, server.port});
  for (uint16_t port : plan.namedServerPorts) list.push_back({"", port});
  for (const LockdownEndpoint& resolver : plan.resolvers) {
    list.push_back({resolver.address, resolver.port});
  }
  return list;
}

// The block as filters of a dynamic session of the filtering platform, which the system removes
// when the process ends in any way. The adapter is named by the plan but known to the filters
// only by its LUID, and it comes and goes with each attempt (the block is put in force before the
// engine creates it): interface changes re-resolve it and put the filters in force again.
class WfpLockdown final : public Lockdown {
 public:
  explicit WfpLockdown(std::unique_ptr<engine::wfp::Session> session)
      : session_(std::move(session)) {}
  ~WfpLockdown() override {
    // Waits for a callback in progress; the session (and its filters) goes after it.
    if (notification_) CancelMibChangeNotify2(notification_);
  }
  WfpLockdown(const WfpLockdown&) = delete;
  WfpLockdown& operator=(const WfpLockdown&) = delete;

  Status begin(const LockdownPlan& plan) {
    if (Status put = apply(plan); !put.ok()) return put;
    if (DWORD status =
            NotifyIpInterfaceChange(AF_UNSPEC, &WfpLockdown::changed, this, FALSE, &notification_);
        status != NO_ERROR) {
      notification_ = nullptr;
      return Error("lockdown: cannot follow the adapter: " + win32::systemMessage(status));
    }
    return {};
  }

  Status apply(const LockdownPlan& plan) override {
    std::lock_guard lock(mu_);
    return put(plan, engine::wfp::interfaceLuid(plan.tunInterface));
  }

 private:
  Status put(const LockdownPlan& plan, uint64_t luid) {
    Status replaced = session_->replace(engine::lockdownFilters(openings(plan), luid != 0), luid);
    if (!replaced.ok()) return wrapError("lockdown", replaced.error());
    plan_ = plan;
    luid_ = luid;
    return {};
  }

  // On a system thread.
  static void WINAPI changed(void* context, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<WfpLockdown*>(context);
    std::lock_guard lock(self->mu_);
    uint64_t luid = engine::wfp::interfaceLuid(self->plan_.tunInterface);
    // On failure the filters in force stay: they still let nothing else out.
    if (luid != self->luid_) (void)self->put(self->plan_, luid);
  }

  std::mutex mu_;  // guards session_'s filters, plan_ and luid_
  std::unique_ptr<engine::wfp::Session> session_;
  LockdownPlan plan_;
  uint64_t luid_ = 0;
  HANDLE notification_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Lockdown>> beginLockdown(const LockdownPlan& plan) {
  auto session = engine::wfp::Session::open(engine::wfp::kLockdownSublayer, L"Quillnet lockdown");
  if (!session.ok()) return wrapError("lockdown", session.error());
  auto lockdown = std::make_unique<WfpLockdown>(std::move(session).value());
  if (Status begun = lockdown->begin(plan); !begun.ok()) return begun.error();
  return std::unique_ptr<Lockdown>(std::move(lockdown));
}

}  // namespace quillnet::tunnel
