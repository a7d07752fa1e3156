#pragma once

// Filters of the Windows Filtering Platform, held by a dynamic session: the system removes every
// object of such a session when the session closes, which the end of the process does in every
// way (a crash or a kill from Task Manager included), so a filter never outlives Quillnet and
// never cuts the host off. Which filters are wanted is tun_plan.h's. Windows only.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/tun_plan.h"

namespace quillnet::engine::wfp {

// The sublayers of strict routing and of the lockdown: apart, so that each decides on its own and
// a connection passes only if both let it.
inline constexpr GUID kStrictRouteSublayer = {
    0xb116afb9, 0xee7a, 0x4f26, {0xaa, 0xe4, 0x86, 0x03, 0xe3, 0xad, 0xc4, 0xe6}};
inline constexpr GUID kLockdownSublayer = {
    0x93743e91, 0x0cee, 0x4e3d, {0x86, 0x3b, 0x33, 0x98, 0xbd, 0xcc, 0xf9, 0x92}};

// One dynamic session with one sublayer of ours. Not thread-safe: the owner serialises calls.
class Session {
 public:
  // Opens the session and adds the sublayer. Errors: "<cause>" for the caller to put in context.
  static Result<std::unique_ptr<Session>> open(const GUID& sublayer, const std::wstring& name);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Replaces this session's filters with `rules` in one transaction: on error the previous ones
  // stay in force. `tunnelLuid` is the adapter's; rules that need it are refused without one.
  [[nodiscard]] Status replace(const std::vector<FilterRule>& rules, uint64_t tunnelLuid);

 private:
  Session(HANDLE engine, const GUID& sublayer, FWP_BYTE_BLOB* appId);

  HANDLE engine_;
  GUID sublayer_;
  FWP_BYTE_BLOB* appId_;  // this executable's, from the filtering engine
  std::vector<UINT64> filterIds_;
};

// The LUID of the interface named `alias`; 0 when there is none.
uint64_t interfaceLuid(const std::string& alias);

}  // namespace quillnet::engine::wfp
