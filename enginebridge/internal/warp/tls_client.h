#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "enginebridge/internal/warp/random.h"
#include "tls/client.h"

namespace quillnet::enginebridge::warp {

using tls::Stream;

struct TlsConfig {
  std::string serverName;   // sent in the hello and checked against the certificate
  bool systemRoots = true;  // trust the system's roots
  std::string extraCaFile;  // PEM bundle trusted besides them; empty for none
};

// A connection to the WARP API: our TLS client with the WARP hello (warpHello), so TLS 1.2 with
// every suite that hello offers.
class TlsConnection : public tls::Connection {
 public:
  // Sends the hello on `stream` and runs the whole handshake; errors begin with "tls: ".
  static Result<std::unique_ptr<TlsConnection>> handshake(std::unique_ptr<Stream> stream,
                                                          const TlsConfig& config,
                                                          const RandomSource& random);

 private:
  explicit TlsConnection(tls::Connection&& done) : tls::Connection(std::move(done)) {}
};

}  // namespace quillnet::enginebridge::warp
