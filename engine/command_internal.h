#pragma once

// Test hooks of the command channel. Engine sources and tests only.

#include <chrono>
#include <functional>

namespace quillnet::engine {

// Replaces the wait between a client's connection attempts (nullptr restores the real sleep).
void setClientRetrySleepForTest(std::function<void(std::chrono::milliseconds)> sleep);

}  // namespace quillnet::engine
