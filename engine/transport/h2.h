#pragma once

// The HTTP/2 transports of proxy outbounds: "http" (the stream is the body of one request and of
// its response) and "grpc" (the stream is the "Tun" call of the gun service: each piece a gRPC
// message holding a protobuf Hunk). Both run over TLS with ALPN "h2", or over plain TCP with
// prior knowledge. One connection per stream: a dial's cost is a TCP and TLS handshake, as with
// the other transports. HTTP/2 framing is nghttp2's. Engine sources only.

#include <string>
#include <utility>
#include <vector>

#include "engine/proto/common.h"

namespace quillnet::engine::proxy {

struct H2Options {
  bool grpc = false;
  std::string method = "PUT";
  std::string path = "/";
  // The request's authority is one of these, picked per connection; none: the server address.
  std::vector<std::string> hosts;
  // Extra request headers, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads a "transport" object of type "http": "host" (text or list), "path", "method",
// "headers". Malformed fields throw FieldError.
H2Options readHttpOptions(const FieldReader& transport);
// Reads a "transport" object of type "grpc": "service_name" gives the call's path
// "/<service_name>/Tun".
H2Options readGrpcOptions(const FieldReader& transport);

// Opens the request over `inner` (TLS when `tls`) and returns the stream it carries. The request
// leaves at once; the server's answer is checked by the first read, so a protocol that speaks
// first loses no round trip.
awaitable<Result<StreamPtr>> h2Open(StreamPtr inner, const H2Options& options,
                                    const std::string& host, bool tls);

// How a stream's HTTP/2 request ended, as the reads and writes on it report it.
const boost::system::error_category& h2Category();
enum class H2Error {
  kProtocol = 1,      // the connection broke HTTP/2's rules
  kStatus = 1000,     // + the response status, when it is not 200
  kReset = 2000,      // + the code of the server's RST_STREAM or GOAWAY
  kGrpcStatus = 3000  // + a gRPC status other than OK
};

}  // namespace quillnet::engine::proxy
