/*
 * Loads wintun.dll, resolves its functions into an Api table and moves packets through a session's
 * ring. load() keeps one table for the process, filled by loadFrom(); a Ring then calls through
 * such a table. Received packets are copied out so that their slots return to the driver at once,
 * and sent ones are copied into slots the driver hands out.
 */
#include "engine/wintun.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "common/win32.h"

namespace quillnet::engine::wintun {
namespace {

// F is deduced from the Api member, so each address takes the type declared there; the member
// stays untouched when the name is not exported.
template <typename F>
bool resolve(HMODULE module, const char* name, F& function) {
  FARPROC address = GetProcAddress(module, name);
  if (!address) return false;
  function = reinterpret_cast<F>(reinterpret_cast<void*>(address));
  return true;
}

}  // namespace

std::optional<size_t> Ring::receive(std::span<uint8_t> buffer) {
  if (ended_) return std::nullopt;
  DWORD size = 0;
  BYTE* packet = api_->receivePacket(session_, &size);
  if (!packet) {
    // An empty ring is the one failure that can pass; any other error ends the ring for good, and
    // later calls return at the top.
    if (GetLastError() == ERROR_NO_MORE_ITEMS) {
      drained_ = true;
    } else {
      ended_ = true;
    }
    return std::nullopt;
  }
  drained_ = false;
  // A packet of 9 bytes for a buffer of 8 gives length 0: nothing is copied, but the slot is still
  // released, or the ring would fill up.
  size_t length = size <= buffer.size() ? size : 0;
  std::memcpy(buffer.data(), packet, length);
  api_->releaseReceivePacket(session_, packet);
  return length;
}

bool Ring::send(std::span<const uint8_t> packet, size_t maxSize) {
  // Checked before a slot is allocated, because an allocated slot has to be sent.
  if (ended_ || packet.empty() || packet.size() > maxSize) return false;
  BYTE* slot = api_->allocateSendPacket(session_, static_cast<DWORD>(packet.size()));
  if (!slot) return false;
  std::memcpy(slot, packet.data(), packet.size());
  api_->sendPacket(session_, slot);
  return true;
}

Result<Api> loadFrom(const std::wstring& path) {
  std::string shown = win32::narrow(path);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Error("tun: wintun.dll is missing: " + shown);
  }
  // A full path: only this file, and its own dependencies from the system folder.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module)
    return Error("tun: cannot load " + shown + ": " + win32::systemMessage(GetLastError()));
  Api api{};
  struct Entry {
    const char* name;
    bool found;
  } entries[] = {
      {"WintunCreateAdapter", resolve(module, "WintunCreateAdapter", api.createAdapter)},
      {"WintunOpenAdapter", resolve(module, "WintunOpenAdapter", api.openAdapter)},
      {"WintunCloseAdapter", resolve(module, "WintunCloseAdapter", api.closeAdapter)},
      {"WintunGetAdapterLUID", resolve(module, "WintunGetAdapterLUID", api.getAdapterLuid)},
      {"WintunGetRunningDriverVersion",
       resolve(module, "WintunGetRunningDriverVersion", api.getRunningDriverVersion)},
      {"WintunStartSession", resolve(module, "WintunStartSession", api.startSession)},
      {"WintunEndSession", resolve(module, "WintunEndSession", api.endSession)},
      {"WintunGetReadWaitEvent", resolve(module, "WintunGetReadWaitEvent", api.getReadWaitEvent)},
      {"WintunReceivePacket", resolve(module, "WintunReceivePacket", api.receivePacket)},
      {"WintunReleaseReceivePacket",
       resolve(module, "WintunReleaseReceivePacket", api.releaseReceivePacket)},
      {"WintunAllocateSendPacket",
       resolve(module, "WintunAllocateSendPacket", api.allocateSendPacket)},
      {"WintunSendPacket", resolve(module, "WintunSendPacket", api.sendPacket)},
  };
  // Entries are checked in table order, so the error names the first missing function;
  // kernel32.dll, for one, is reported as lacking WintunCreateAdapter.
  for (const Entry& entry : entries) {
    if (!entry.found) {
      FreeLibrary(module);
      return Error("tun: " + shown + " lacks " + entry.name);
    }
  }
  return api;
}

Result<const Api*> load() {
  static std::mutex mutex;
  static std::optional<Api> loaded;  // guarded by mutex
  std::lock_guard lock(mutex);
  // A failure is not remembered, so the next call tries again. Once set, the table is not assigned
  // again, which keeps the returned pointer valid.
  if (!loaded) {
    auto api = loadFrom(win32::executableFolder() + L"\\wintun.dll");
    if (!api.ok()) return api.error();
    loaded = *api;
  }
  return &*loaded;
}

}  // namespace quillnet::engine::wintun
