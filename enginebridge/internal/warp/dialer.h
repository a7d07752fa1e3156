#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "enginebridge/internal/warp/random_ip.h"
#include "enginebridge/internal/warp/tls_client.h"

namespace quillnet::enginebridge::warp {

struct DialerSettings {
  std::string dialRange;  // every connection goes to a random address of this range
  uint16_t port = 443;    // on this port, whatever the request's port
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::seconds keepAlive{5};
  // A read or write that moves no byte for this long fails, as for the provider's requests;
  // zero for no limit.
  std::chrono::milliseconds stallLimit = http::kStallLimit;
  // The whole TLS handshake, however slowly its bytes trickle in.
  std::chrono::milliseconds handshakeTimeout{10000};
  bool systemRoots = true;
  std::string extraCaFile;  // PEM bundle trusted besides the system roots
};

// A TCP connection as a Stream, on a context of its own so that each call can be bounded; closes
// the socket when it goes. A read or write that moves no byte for `stallLimit` fails ("i/o
// timeout"), and so does one still waiting at the deadline.
class SocketStream : public Stream {
 public:
  // `peer` names the other end in errors ("127.0.0.5:443").
  explicit SocketStream(std::string peer = "",
                        std::chrono::milliseconds stallLimit = http::kStallLimit);
  ~SocketStream() override = default;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Connects to `to` within `timeout`, with TCP keep-alive probes every `keepAlive` and no
  // delay. Errors: "<where>: <cause>", "<where>: i/o timeout".
  Status connect(const boost::asio::ip::tcp::endpoint& to, std::chrono::milliseconds timeout,
                 std::chrono::seconds keepAlive, std::string_view where);

  Result<size_t> readSome(uint8_t* buffer, size_t length) override;
  Status writeAll(const uint8_t* data, size_t length) override;

  // Reads and writes fail once `within` from now has passed, the error saying that `what` was
  // not done; until clearDeadline.
  void setDeadline(std::chrono::milliseconds within, std::string_view what);
  void clearDeadline() { deadline_.reset(); }

 private:
  // Runs the context until the operation begun on it ends, or cancels it once `limit` passes
  // (none: no limit); a cancelled operation ends with "operation aborted".
  void runFor(std::optional<std::chrono::milliseconds> limit);
  // One read or write of at most `length` bytes; the error names `operation`.
  Result<size_t> transfer(bool reading, uint8_t* buffer, size_t length, std::string_view operation);

  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_{context_};
  std::string peer_;
  std::chrono::milliseconds stallLimit_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string deadlineText_;
};

// Opens the API's TLS connections: TCP to a random address of the dial range, our own hello
// with the request's host only in the server name. Thread-safe.
class Dialer {
 public:
  // Writes each failed handshake's error (one line); `random` serves the TLS randoms.
  Dialer(DialerSettings settings, RandomIp& randomIp, RandomSource random,
         std::function<void(std::string_view)> print);

  // `address` is "host:port"; the port is not used. Errors: the address, random source or
  // connect error as it stands; a failed handshake as "tls handshake: <cause>".
  Result<std::unique_ptr<TlsConnection>> TLSDial(std::string_view network,
                                                 std::string_view address) const;

  Result<std::unique_ptr<TlsConnection>> makeTLSHelloPacketWithSNICurve(
      std::unique_ptr<Stream> connection, const TlsConfig& config,
      const std::string& serverName) const;

 private:
  DialerSettings settings_;
  RandomIp& randomIp_;
  RandomSource random_;
  std::function<void(std::string_view)> print_;
};

// Splits "host:port" or "[v6]:port"; "missing port in address" and similar errors otherwise.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace quillnet::enginebridge::warp
