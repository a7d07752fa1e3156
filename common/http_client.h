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

inline constexpr long kMaxRedirects = 3;
// Far above any reply of the services we ask (a catalogue of 10,000 servers is a few MiB).
inline constexpr size_t kMaxBodyBytes = 64u << 20;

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
  // Redirects followed at most; one more fails the request. Zero follows none: a redirect is
  // then the reply itself (for services that never redirect).
  long maxRedirects = kMaxRedirects;
  // A reply body longer than this fails the request, also one that never ends.
  size_t maxBodyBytes = kMaxBodyBytes;
};

struct Response {
  long status = 0;
  std::string body;
};

// Sends one request with a fresh client (system trust store, proxy from the environment) and
// reads the whole body. "POST" is a real POST: a redirect answered 307 or 308 carries the body
// again, one answered 301, 302 or 303 continues as a GET. Errors carry the transport's text;
// beyond the body bound "reply body larger than <n> bytes". Thread-safe.
Result<Response> send(const Request& request);

// Escapes text as a URL query component: space as "+", every byte other than letters, digits
// and "-_.~" as "%XX" with upper-case hex digits.
std::string queryEscape(std::string_view text);

}  // namespace quillnet::http
