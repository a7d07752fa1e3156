/*
 * Asks the kernel how much a socket's send queue holds; a failed call or negative count becomes
 * monostate, meaning nothing known.
 */
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "speedtest/send_counters.h"

namespace quillnet::speedtest {

SendCounters sendCounters(curl_socket_t socket) {
  int queued = 0;
  if (ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return {};
  return QueuedBytes{static_cast<std::uint64_t>(queued)};
}

int closeSocket(curl_socket_t socket) { return ::close(socket); }

}  // namespace quillnet::speedtest
