#pragma once

// Running out of descriptors: the process's own limit, and listeners that meet it.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace quillnet {

// Raises the soft limit on open descriptors to the hard limit: a desktop's soft limit (often
// 1024) is less than a busy tunnel holds. Returns the soft limit in force afterwards; 0 where the
// system has no such limit.
inline uint64_t raiseOpenFileLimit() {
#ifdef _WIN32
  return 0;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
#endif
}

// True when accept() failed because the process or the system is out of descriptors or memory.
// Retrying at once only spins (the pending connection stays ready) until something is freed, so
// the listener pauses kAcceptPause first. Every other failure concerns one connection only.
inline bool acceptShouldPause(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory) {
    return true;
  }
#ifndef _WIN32
  return ec == boost::system::error_code(ENFILE, boost::system::system_category());
#else
  return false;
#endif
}

inline constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace quillnet
