#include "enginebridge/internal/warp/test_tls_server.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quillnet::enginebridge::warp::testing {

namespace ip = boost::asio::ip;

#ifndef _WIN32
int listenOnLoopbackDevice(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Bound to the loopback device, so that it answers every 127.x address and nothing outside.
  const char device[] = "lo";
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device - 1) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(any.sin_port);
  return fd;
}

StallingListener::StallingListener() {
  int fd = listenOnLoopbackDevice(port_);
  if (fd >= 0) listeners_.emplace_back(context_, ip::tcp::v4(), fd);
}
#else
// Windows binds no socket to a device: one listener on each address of 127.0.0.1-254, all on the
// port the first was given (another try when one of them is taken).
StallingListener::StallingListener() {
  for (int attempt = 0; attempt < 5 && listeners_.empty(); ++attempt) {
    for (unsigned host = 1; host < 255; ++host) {
      ip::tcp::endpoint at(ip::address_v4((127u << 24) | host), port_);
      ip::tcp::acceptor listener(context_);
      boost::system::error_code ec;
      listener.open(at.protocol(), ec);
      if (!ec) listener.bind(at, ec);
      if (!ec) listener.listen(64, ec);
      if (ec) {
        listeners_.clear();
        port_ = 0;
        break;
      }
      if (host == 1) port_ = listener.local_endpoint().port();
      listeners_.push_back(std::move(listener));
    }
  }
}
#endif

}  // namespace quillnet::enginebridge::warp::testing
