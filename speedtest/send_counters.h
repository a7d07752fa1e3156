#pragma once

// How many bytes of an upload the other end has acknowledged. Socket buffers hold megabytes, so
// bytes counted as sent when curl hands them to the socket would make the first rates far higher
// than the link's. Each system reports a different figure; the decision below turns any of them
// into acknowledged payload bytes.

#include <curl/curl.h>

#include <cstdint>
#include <span>
#include <variant>

namespace quillnet::speedtest {

// Bytes the socket still holds that the peer has not acknowledged, sent or not yet sent (Linux's
// send queue, SIOCOUTQ). Exact at the socket: the upload's acknowledged bytes are what was handed
// over less these.
struct QueuedBytes {
  std::uint64_t bytes = 0;
};

// Bytes of the whole connection that the peer has acknowledged: the request head and any TLS
// framing as well as the payload (Windows' TCP statistics, SIO_TCP_INFO).
struct AckedBytes {
  std::uint64_t bytes = 0;
};

// What the system reports for one socket; nothing where it offers no count (Windows before
// 10 version 1703, Wine) or the socket cannot tell yet (not connected).
using SendCounters = std::variant<std::monostate, QueuedBytes, AckedBytes>;

// The counters of `socket`, a TCP socket curl opened for an upload. Never fails: an unanswered
// question is nothing known. Thread-safe.
SendCounters sendCounters(curl_socket_t socket);

// Closes a socket that was opened with ::socket.
int closeSocket(curl_socket_t socket);

// Payload bytes of one upload that the peer has acknowledged, never more than `handed` (the
// payload bytes handed to its sockets). `head` is what the connection carried before the payload
// (the request head); it is taken off a whole-connection count. When no socket reports anything,
// the bytes handed over are all the system lets us know, and they count.
std::uint64_t acknowledgedPayload(std::uint64_t handed, std::uint64_t head,
                                  std::span<const SendCounters> sockets);

// Acknowledged bytes from Windows' TCP statistics: bytes sent less those resent and those still
// in flight. Resent bytes are taken off as well (the extended statistics count resent data in the
// bytes sent); should BytesOut count a resent byte only once, this lags by the bytes resent, never
// more than the truth.
std::uint64_t acknowledgedFromTcpInfo(std::uint64_t bytesOut, std::uint64_t bytesRetrans,
                                      std::uint64_t bytesInFlight);

}  // namespace quillnet::speedtest
