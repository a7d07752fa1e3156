#include "enginebridge/internal/warp/dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillnet::enginebridge::warp {
namespace {

Error systemError(std::string_view what, int code) {
  return errorf("{}: {}", what, std::strerror(code));
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

SocketStream::SocketStream(int fd, std::string peer, std::chrono::milliseconds stallLimit)
    : fd_(fd), peer_(std::move(peer)), stallLimit_(stallLimit) {}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

void SocketStream::setDeadline(std::chrono::milliseconds within, std::string_view what) {
  deadline_ = std::chrono::steady_clock::now() + within;
  deadlineText_ = fmt::format("{} not done within {}", what, durationText(within));
}

Status SocketStream::wait(short events, std::string_view operation) {
  using namespace std::chrono;
  while (true) {
    // -1: no limit at all (no stall limit, no deadline).
    milliseconds limit = stallLimit_.count() > 0 ? stallLimit_ : milliseconds(-1);
    bool deadlineFirst = false;
    if (deadline_) {
      auto left = std::max(ceil<milliseconds>(*deadline_ - steady_clock::now()), milliseconds(0));
      if (limit.count() < 0 || left < limit) {
        limit = left;
        deadlineFirst = true;
      }
    }
    pollfd p{fd_, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return systemError(operation, errno);
    if (ready == 0) {
      return errorf(
          "{} tcp {}: i/o timeout ({})", operation, peer_,
          deadlineFirst ? deadlineText_ : fmt::format("no byte for {}", durationText(stallLimit_)));
    }
  }
}

Result<size_t> SocketStream::readSome(uint8_t* buffer, size_t length) {
  while (true) {
    if (Status s = wait(POLLIN, "read"); !s.ok()) return s.error();
    ssize_t n = ::recv(fd_, buffer, length, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return systemError("read", errno);
  }
}

Status SocketStream::writeAll(const uint8_t* data, size_t length) {
  while (length > 0) {
    if (Status s = wait(POLLOUT, "write"); !s.ok()) return s;
    ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return systemError("write", errno);
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return {};
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  std::string host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos)
      return errorf("address {}: missing ']' in address", address);
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return errorf("address {}: missing port in address", address);
    }
    host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return errorf("address {}: missing port in address", address);
    if (address.substr(0, colon).find(':') != std::string_view::npos) {
      return errorf("address {}: too many colons in address", address);
    }
    host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  return std::make_pair(host, std::string(port));
}

Dialer::Dialer(DialerSettings settings, RandomIp& randomIp, RandomSource random,
               std::function<void(std::string_view)> print)
    : settings_(std::move(settings)),
      randomIp_(randomIp),
      random_(std::move(random)),
      print_(std::move(print)) {}

Result<std::unique_ptr<TlsConnection>> Dialer::TLSDial(std::string_view network,
                                                       std::string_view address) const {
  auto hostPort = splitHostPort(address);
  if (!hostPort.ok()) return hostPort.error();
  if (network != "tcp" && network != "tcp4") return errorf("dial {}: unknown network", network);
  auto ip = randomIp_.RandomIPFromRange(settings_.dialRange);
  if (!ip.ok()) return ip.error();

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(settings_.port);
  inet_pton(AF_INET, ip->c_str(), &target.sin_addr);
  std::string peer = fmt::format("{}:{}", *ip, settings_.port);
  std::string where = "dial tcp " + peer;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return systemError(where, errno);
  auto stream = std::make_unique<SocketStream>(fd, peer, settings_.stallLimit);
  SocketStream* socket = stream.get();
  int on = 1;
  int period = static_cast<int>(settings_.keepAlive.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS) return systemError(where, errno);
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(settings_.connectTimeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return errorf("{}: i/o timeout", where);
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (ready < 0) error = errno;
    if (error != 0) return systemError(where, error);
  }
  TlsConfig config{.serverName = hostPort->first,
                   .systemRoots = settings_.systemRoots,
                   .extraCaFile = settings_.extraCaFile};
  // A peer that accepts and then answers nothing, or a byte at a time, must not hold the
  // caller: the handshake has a bound of its own besides the stall limit.
  socket->setDeadline(settings_.handshakeTimeout, "tls handshake");
  auto tls = makeTLSHelloPacketWithSNICurve(std::move(stream), config, hostPort->first);
  if (tls.ok()) socket->clearDeadline();
  return tls;
}

Result<std::unique_ptr<TlsConnection>> Dialer::makeTLSHelloPacketWithSNICurve(
    std::unique_ptr<Stream> connection, const TlsConfig& config,
    const std::string& serverName) const {
  TlsConfig withName = config;
  withName.serverName = serverName;
  auto tls = TlsConnection::handshake(std::move(connection), withName, random_);
  if (!tls.ok()) {
    // The stream (and so the TCP connection) went with the failed handshake.
    print_(tls.error().message());
    return wrapError("tls handshake", tls.error());
  }
  return tls;
}

}  // namespace quillnet::enginebridge::warp
