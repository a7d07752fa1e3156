/*
 * Opens TLS connections over blocking TCP streams with time limits. Dialer::TLSDial picks an IPv4
 * address from the configured range, connects a SocketStream to it and runs the TLS handshake with
 * the host of the requested address as server name. SocketStream starts each operation
 * asynchronously and drives its own context in runFor until the operation ends or its limit
 * passes. A transfer is bounded by the stall limit and, while one is set, by the deadline, which
 * TLSDial holds over the whole handshake.
 */
#include "enginebridge/internal/warp/dialer.h"

#ifdef _WIN32
#include <mstcpip.h>
#else
#include <netinet/tcp.h>
#endif

namespace quillnet::enginebridge::warp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// 10000 ms reads "10 s" and 1500 ms reads "1500 ms", so nothing is rounded away.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Probes an idle connection every `period`, so a peer that went away is noticed.
void setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  // Failures are ignored: the connection still works without these settings.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef _WIN32
  // Windows takes these times in milliseconds, hence the factor of 1000; the options in the other
  // branch take seconds.
  tcp_keepalive values{.onoff = 1,
                       .keepalivetime = static_cast<u_long>(period.count() * 1000),
                       .keepaliveinterval = static_cast<u_long>(period.count() * 1000)};
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
           &returned, nullptr, nullptr);
#else
  int seconds = static_cast<int>(period.count());
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(seconds),
                    ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(seconds),
                    ignored);
#endif
}

}  // namespace

SocketStream::SocketStream(std::string peer, std::chrono::milliseconds stallLimit)
    : peer_(std::move(peer)), stallLimit_(stallLimit) {}

// Fixes a point in time, so the transfers that follow share one budget. A second call replaces the
// first. The text is built now because transfer no longer knows `what` or the original span.
void SocketStream::setDeadline(std::chrono::milliseconds within, std::string_view what) {
  deadline_ = std::chrono::steady_clock::now() + within;
  deadlineText_ = fmt::format("{} not done within {}", what, durationText(within));
}

void SocketStream::runFor(std::optional<std::chrono::milliseconds> limit) {
  // A context that ran out of work stays stopped, and without the restart the next run would
  // return at once.
  context_.restart();
  if (limit) {
    context_.run_for(*limit);
  } else {
    context_.run();
  }
  if (context_.stopped()) return;  // the operation ended
  // The handler still runs, before the caller's state goes: with "operation aborted", or with
  // its result when that came in the meantime.
  boost::system::error_code ignored;
  // The handlers write to locals of connect and transfer by reference, so neither may return while
  // its handler is pending. Cancelling and running the context to its end ensures that.
  socket_.cancel(ignored);
  context_.restart();
  context_.run();
}

Status SocketStream::connect(const tcp::endpoint& to, std::chrono::milliseconds timeout,
                             std::chrono::seconds keepAlive, std::string_view where) {
  boost::system::error_code ec;
  socket_.open(to.protocol(), ec);
  if (ec) return errorf("{}: {}", where, ec.message());
  // The options need an open socket, which is why open comes before them and is not left to
  // async_connect.
  setKeepAlive(socket_, keepAlive);
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.async_connect(to, [&](const boost::system::error_code& result) { ec = result; });
  runFor(timeout);
  // Only the cancel in runFor aborts the operation, so this code means that the time ran out.
  if (ec == asio::error::operation_aborted) return errorf("{}: i/o timeout", where);
  if (ec) return errorf("{}: {}", where, ec.message());
  return {};
}

Result<size_t> SocketStream::transfer(bool reading, uint8_t* buffer, size_t length,
                                      std::string_view operation) {
  using namespace std::chrono;
  std::optional<milliseconds> limit;
  // A stall limit of 0 means none; without a deadline either, the transfer waits for as long as it
  // takes.
  if (stallLimit_.count() > 0) limit = stallLimit_;
  bool deadlineFirst = false;
  if (deadline_) {
    // The smaller limit applies: with a stall limit of 15 s and 4 s left to the deadline, the
    // transfer gets 4 s and a timeout quotes the deadline. Rounding up keeps a last fraction of a
    // millisecond from becoming 0, and a deadline already passed gives 0 rather than a negative
    // span.
    auto left = std::max(ceil<milliseconds>(*deadline_ - steady_clock::now()), milliseconds(0));
    if (!limit || left < *limit) {
      limit = left;
      deadlineFirst = true;
    }
  }
  boost::system::error_code ec;
  size_t moved = 0;
  auto finished = [&](const boost::system::error_code& result, size_t n) {
    ec = result;
    moved = n;
  };
  if (reading) {
    socket_.async_read_some(asio::buffer(buffer, length), finished);
  } else {
    socket_.async_write_some(asio::buffer(buffer, length), finished);
  }
  runFor(limit);
  if (ec == asio::error::operation_aborted) {
    return errorf(
        "{} tcp {}: i/o timeout ({})", operation, peer_,
        deadlineFirst ? deadlineText_ : fmt::format("no byte for {}", durationText(stallLimit_)));
  }
  // An orderly end of the stream is not an error: the reader gets 0 bytes.
  if (reading && ec == asio::error::eof) return size_t{0};
  if (ec) return errorf("{}: {}", operation, ec.message());
  return moved;
}

Result<size_t> SocketStream::readSome(uint8_t* buffer, size_t length) {
  return transfer(true, buffer, length, "read");
}

// The stall limit starts anew with each partial write, so a long write may go on while bytes move.
// After an error, part of the data may already have been sent.
Status SocketStream::writeAll(const uint8_t* data, size_t length) {
  while (length > 0) {
    // The cast only fits the signature shared with reading; the write branch does not modify the
    // buffer.
    auto n = transfer(false, const_cast<uint8_t*>(data), length, "write");
    if (!n.ok()) return n.error();
    data += *n;
    length -= *n;
  }
  return {};
}

// "[::1]:443" gives "::1" and "443". An IPv6 host without brackets is refused, since its last
// colon could belong to the address. The port is returned as text, unchecked and possibly empty.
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

// `address` supplies only the TLS server name. The TCP connection goes to an address from
// dialRange at settings_.port, and the port in `address` must be there but is not used.
Result<std::unique_ptr<TlsConnection>> Dialer::TLSDial(std::string_view network,
                                                       std::string_view address) const {
  auto hostPort = splitHostPort(address);
  if (!hostPort.ok()) return hostPort.error();
  if (network != "tcp" && network != "tcp4") return errorf("dial {}: unknown network", network);
  auto ip = randomIp_.RandomIPFromRange(settings_.dialRange);
  if (!ip.ok()) return ip.error();

  std::string peer = fmt::format("{}:{}", *ip, settings_.port);
  std::string where = "dial tcp " + peer;

  auto stream = std::make_unique<SocketStream>(peer, settings_.stallLimit);
  // Kept because the stream is moved into the handshake while its deadline still has to be
  // cleared.
  SocketStream* socket = stream.get();
  if (Status s = socket->connect(tcp::endpoint(asio::ip::make_address_v4(*ip), settings_.port),
                                 settings_.connectTimeout, settings_.keepAlive, where);
      !s.ok()) {
    return s.error();
  }
  TlsConfig config{.serverName = hostPort->first,
                   .systemRoots = settings_.systemRoots,
                   .extraCaFile = settings_.extraCaFile};
  // A peer that accepts and then answers nothing, or a byte at a time, must not hold the
  // caller: the handshake has a bound of its own besides the stall limit.
  socket->setDeadline(settings_.handshakeTimeout, "tls handshake");
  auto tls = makeTLSHelloPacketWithSNICurve(std::move(stream), config, hostPort->first);
  // Only after success: a failed handshake has destroyed the stream, and `socket` with it. From
  // here on the stall limit alone bounds transfers.
  if (tls.ok()) socket->clearDeadline();
  return tls;
}

Result<std::unique_ptr<TlsConnection>> Dialer::makeTLSHelloPacketWithSNICurve(
    std::unique_ptr<Stream> connection, const TlsConfig& config,
    const std::string& serverName) const {
  TlsConfig withName = config;
  withName.serverName = serverName;
  // On failure the bare message goes to print_ and the caller gets it prefixed with "tls
  // handshake".
  auto tls = TlsConnection::handshake(std::move(connection), withName, random_);
  if (!tls.ok()) {
    // The stream (and so the TCP connection) went with the failed handshake.
    print_(tls.error().message());
    return wrapError("tls handshake", tls.error());
  }
  return tls;
}

}  // namespace quillnet::enginebridge::warp
