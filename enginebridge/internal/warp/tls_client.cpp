/*
 * Runs the general TLS handshake with the WARP hello and wraps the finished connection in the WARP
 * type, passing a handshake error on unchanged.
 */
#include "enginebridge/internal/warp/tls_client.h"

#include "enginebridge/internal/warp/tls_hello.h"

namespace quillnet::enginebridge::warp {

Result<std::unique_ptr<TlsConnection>> TlsConnection::handshake(std::unique_ptr<Stream> stream,
                                                                const TlsConfig& config,
                                                                const RandomSource& random) {
  auto done = tls::Connection::handshake(std::move(stream),
                                         {.serverName = config.serverName,
                                          .systemRoots = config.systemRoots,
                                          .extraCaFile = config.extraCaFile,
                                          .hello = warpHello(config.serverName)},
                                         random);
  if (!done.ok()) return done.error();
  // The constructor is private, so make_unique cannot call it. The first * opens the result, the
  // second reaches the connection inside, which is then moved out.
  return std::unique_ptr<TlsConnection>(new TlsConnection(std::move(**done)));
}

}  // namespace quillnet::enginebridge::warp
