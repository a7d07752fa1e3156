#include <windows.h>
// <psapi.h> after <windows.h>, which it needs.
#include <psapi.h>

#include "engine/process.h"

namespace quillnet::engine {

int64_t residentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<int64_t>(counters.WorkingSetSize);
}

// The C runtime's heap on Windows is the process heap, which gives freed blocks back to the system
// by itself; there is no kept peak to trim.
void releaseFreeMemory() {}

void setReceiveTimeout(tcp::socket& socket, std::chrono::seconds timeout) {
  DWORD milliseconds = static_cast<DWORD>(timeout.count() * 1000);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO,
             reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds);
}

}  // namespace quillnet::engine
