#pragma once

// What the engine asks of the operating system about its own process and its blocking sockets.
// process_linux.cpp and process_windows.cpp. Engine sources only.

#include <chrono>
#include <cstdint>

#include "engine/asio.h"

namespace quillnet::engine {

// The memory this process holds in RAM now, in bytes (0 when the system does not say).
int64_t residentBytes();

// Hands memory that the allocator keeps after a burst of allocations back to the system.
void releaseFreeMemory();

// Makes blocking reads on `socket` fail after `timeout` without data (0: wait for ever).
void setReceiveTimeout(tcp::socket& socket, std::chrono::seconds timeout);

}  // namespace quillnet::engine
