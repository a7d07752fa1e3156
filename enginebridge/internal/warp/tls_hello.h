#pragma once

#include <string>

#include "tls/hello.h"

namespace quillnet::enginebridge::warp {

using tls::Bytes;

// Server-name extension; occupies nothing when the name is empty.
struct SNIExtension {
  std::string ServerName;

  size_t Len() const;
  void appendTo(Bytes& out) const;
};

// The padding extension (type 21) that opens the hello's extension list.
struct SNICurveExtension {
  int SNICurveLen = 1200;
  bool WillPad = true;

  size_t Len() const;
  void appendTo(Bytes& out) const;
};

// The WARP API's hello for `serverName`: TLS 1.2 only, the 1200-byte padding extension first
// and the server name last.
tls::HelloDescription warpHello(const std::string& serverName);

}  // namespace quillnet::enginebridge::warp
