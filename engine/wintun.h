#pragma once

// Wintun, the TUN driver for Windows, reached through wintun.dll, which is loaded at run time from
// the executable's own folder (never from the search path, so that no other copy is picked up).
// The functions are declared here from Wintun's documented interface. Windows only.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>
// clang-format on

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace quillnet::engine::wintun {

using Adapter = struct AdapterTag*;
using Session = struct SessionTag*;

// The ring's bounds (a power of two between them).
inline constexpr DWORD kMinRingCapacity = 0x20000;
inline constexpr DWORD kMaxRingCapacity = 0x4000000;

// The entry points of one loaded wintun.dll. Each fails with GetLastError() set, as Win32 does:
// receivePacket with ERROR_NO_MORE_ITEMS when the ring is empty and ERROR_HANDLE_EOF once the
// adapter goes away; allocateSendPacket with ERROR_BUFFER_OVERFLOW when the ring is full.
struct Api {
  Adapter(WINAPI* createAdapter)(const wchar_t* name, const wchar_t* tunnelType,
                                 const GUID* requestedGuid);
  Adapter(WINAPI* openAdapter)(const wchar_t* name);
  // Closes the handle; an adapter this process created is removed with it.
  void(WINAPI* closeAdapter)(Adapter adapter);
  void(WINAPI* getAdapterLuid)(Adapter adapter, NET_LUID* luid);
  DWORD(WINAPI* getRunningDriverVersion)();
  Session(WINAPI* startSession)(Adapter adapter, DWORD capacity);
  void(WINAPI* endSession)(Session session);
  // Signalled while packets are waiting; owned by the session (never closed by the caller).
  HANDLE(WINAPI* getReadWaitEvent)(Session session);
  BYTE*(WINAPI* receivePacket)(Session session, DWORD* size);
  void(WINAPI* releaseReceivePacket)(Session session, const BYTE* packet);
  BYTE*(WINAPI* allocateSendPacket)(Session session, DWORD size);
  void(WINAPI* sendPacket)(Session session, const BYTE* packet);
};

// One session's packets as the engine's loop takes and gives them, by Wintun's rule for reading:
// the read event is waited for only once a read has found the ring empty (the driver signals it
// as packets arrive at an empty ring, not while they wait), so a reader that stops while packets
// remain reads again before it waits. Not thread-safe: the loop's alone.
class Ring {
 public:
  Ring(const Api* api, Session session) : api_(api), session_(session) {}

  // Copies the next packet into `buffer` and gives its slot back: its size, 0 for a packet that
  // does not fit (dropped); nullopt when none is waiting or the session has ended.
  std::optional<size_t> receive(std::span<uint8_t> buffer);
  // The last receive found the ring empty: wait for the read event before the next.
  bool drained() const { return drained_; }
  // The adapter went away or its ring broke: nothing more comes.
  bool ended() const { return ended_; }
  // Queues `packet` to be sent; false when it was dropped (empty, larger than `maxSize`, or the
  // ring full, as a congested link would drop it).
  bool send(std::span<const uint8_t> packet, size_t maxSize);

 private:
  const Api* api_;
  Session session_;
  // Nothing read yet: packets may already wait, so the first read comes before any wait.
  bool drained_ = false;
  bool ended_ = false;
};

// wintun.dll beside the executable, loaded on the first call and kept for the life of the
// process. Thread-safe. Errors: "tun: wintun.dll is missing: <path>", "tun: cannot load <path>:
// <cause>", "tun: <path> lacks <function>".
Result<const Api*> load();

// The same, from `path`; the library stays loaded. For tests and for load().
Result<Api> loadFrom(const std::wstring& path);

}  // namespace quillnet::engine::wintun
