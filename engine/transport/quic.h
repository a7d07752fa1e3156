#pragma once

// The "quic" transport of proxy outbounds, as v2ray's "quic" stream setting speaks it (with its
// packet "security" and "header" at "none"): QUIC version 1 with TLS 1.3 inside, each proxy
// stream one bidirectional QUIC stream. One QUIC connection per stream, as the other transports
// have one TCP connection per stream: a dial's cost is one handshake. QUIC is ngtcp2's, the TLS
// inside it GnuTLS's (ngtcp2's crypto helper for it); the server's certificate is checked by the
// outbound's TlsClient, against the same roots as its TLS over TCP. Built where ngtcp2 is
// (QN_QUIC, set by engine/CMakeLists.txt); elsewhere the transport is refused. Engine sources
// only.

#include "engine/proto/common.h"

namespace quillnet::engine::proxy {

// Opens a QUIC connection to `server` over a UDP socket from `dialer` and returns its first
// bidirectional stream once the handshake is done. Ending the writes sends nothing (v2ray's
// server takes a FIN for the end of the exchange); closing the stream delivers what was written,
// then closes the connection.
awaitable<Result<StreamPtr>> quicOpen(Dialer& dialer, const Destination& server,
                                      std::shared_ptr<TlsClient> tls);

// How a QUIC stream ended, as its reads and writes report it.
const boost::system::error_category& quicCategory();
enum class QuicError {
  kIdle = 1,       // no packet from the server within the idle time-out
  kLocal = 2,      // our side of the connection failed (ngtcp2 refused to go on)
  kReset = 1000,   // + the application code of the server's RESET_STREAM (mod 1000)
  kClosed = 2000,  // + the code of the server's CONNECTION_CLOSE (mod 1000)
};

}  // namespace quillnet::engine::proxy
