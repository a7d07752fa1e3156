#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillnet::http {

// How long a request may move no byte before it fails, unless it says otherwise: long enough
// for a provider busy with a large reply, short enough that a sign-in does not wait for ever.
inline constexpr std::chrono::seconds kStallLimit{30};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Zero: no overall limit; the transport's own connect and handshake limits apply.
  std::chrono::milliseconds timeout{0};
  // A request that moves no byte either way for this long fails, connecting included; zero for
  // none. A slow transfer that still moves is never cut. Checked about once a second.
  std::chrono::seconds stallLimit = kStallLimit;
  // PEM bundle trusted in addition to the system roots; empty for none.
  std::string extraCaFile;
};

struct Response {
  long status = 0;
  std::string body;
};

// Sends one request with a fresh client (system trust store, redirects followed, proxy from
// the environment) and reads the whole body. Errors carry the transport's text. Thread-safe.
Result<Response> send(const Request& request);

// Escapes text as a URL query component: space as "+", every byte other than letters, digits
// and "-_.~" as "%XX" with upper-case hex digits.
std::string queryEscape(std::string_view text);

}  // namespace quillnet::http
