/*
 * Times one HTTP GET sent through a Dialer. A caller turns a URL into a ProbeTarget with
 * parseProbeUrl() and passes it to probeOnce(), which races probeBody() against a timer.
 * probeBody() dials, adds TLS where the target asks for it, and hands either stream to exchange(),
 * which sends the request and reads no further than the status line. Failures travel up as Result
 * values, and a success comes out as elapsed milliseconds.
 */
#include <fmt/format.h>

#include <charconv>

#include "engine/instance.h"

namespace quillnet::engine {

Result<ProbeTarget> parseProbeUrl(std::string_view url) {
  ProbeTarget target;
  std::string_view rest;
  if (url.starts_with("https://")) {
    target.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return errorf("unsupported url scheme: {}", url);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The path is pasted into the request line, where a space or line break would end it early and
  // let the URL add headers of its own.
  if (target.path.find_first_of("\r\n ") != std::string::npos)
    return errorf("invalid url: {}", url);
  target.port = target.tls ? 443 : 80;
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return errorf("invalid url: {}", url);
    // For "[2001:db8::7]:8443" the host becomes 2001:db8::7 and authority shrinks to ":8443", the
    // same form the branch for unbracketed hosts leaves for the port check.
    host = authority.substr(1, close - 1);
    authority = authority.substr(close + 1);
    if (!authority.empty() && authority.front() != ':') return errorf("invalid url: {}", url);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    authority = authority.substr(colon);
  } else {
    authority = {};
  }
  if (authority.starts_with(':')) {
    auto digits = authority.substr(1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Parsing into unsigned lets 70000 be seen and refused instead of wrapping. Comparing p with
    // the end refuses "80x", and an empty port fails through ec.
    if (ec != std::errc() || p != digits.data() + digits.size() || port == 0 || port > 65535) {
      return errorf("invalid url: {}", url);
    }
    target.port = static_cast<uint16_t>(port);
  }
  // The host goes into the Host header, so line breaks are refused; '@' rules out user information
  // before the host.
  if (host.empty() || host.find_first_of("\r\n /@") != std::string_view::npos) {
    return errorf("invalid url: {}", url);
  }
  target.host = std::string(host);
  return target;
}

namespace {

template <typename S>
awaitable<Result<int>> exchange(S& stream, const ProbeTarget& target) {
  // parseProbeUrl() removed the brackets of an IPv6 address, and the Host header needs them back
  // to tell the address from the port.
  std::string host =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  bool defaultPort = target.port == (target.tls ? 443 : 80);
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}{}\r\nUser-Agent: quillnet\r\nConnection: close\r\n\r\n",
      target.path, host, defaultPort ? "" : fmt::format(":{}", target.port));
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), kUseAwaitable);
  if (wec) co_return errorf("write request: {}", wec.message());
  std::string head;
  // Stops after the first line break, though head may already hold bytes beyond it. A line that
  // does not end within 16 KiB is an error.
  auto [rec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(head, 16 * 1024),
                                                  "\r\n", kUseAwaitable);
  if (rec) co_return errorf("read response: {}", rec.message());
  // "HTTP/1.x NNN"
  if (n < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') {
    co_return Error("read response: malformed status line");
  }
  int status = 0;
  // n counts the line break too, so "HTTP/1.1 2" passes the length check with exactly 12. Parsing
  // then stops after one digit, short of the third, and the line is refused here.
  auto [p, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
  if (ec != std::errc() || p != head.data() + 12) {
    co_return Error("read response: malformed status line");
  }
  co_return status;
}

awaitable<Result<int>> probeBody(Dialer& dialer, const ProbeTarget& target,
                                 asio::ssl::context* tls) {
  // A named destination: g++ 12 mishandles non-trivial temporaries inside co_await.
  const Destination to{target.host, target.port};
  auto stream = co_await dialer.dialTcp(to);
  if (!stream.ok()) co_return stream.error();
  Stream& raw = **stream;
  if (!target.tls) {
    auto status = co_await exchange(raw, target);
    raw.close();
    co_return status;
  }
  if (!tls) co_return Error("tls is not available");
  // Holds raw by reference only. It is declared after the stream that owns raw, so it is destroyed
  // first.
  asio::ssl::stream<Stream&> secure(raw, *tls);
  error_code verr;
  secure.set_verify_mode(asio::ssl::verify_peer, verr);
  secure.set_verify_callback(asio::ssl::host_name_verification(target.host), verr);
  if (verr) co_return errorf("tls: {}", verr.message());
  // Puts the name in the client hello, so it has to be set before the handshake. It is the same
  // name that the certificate is checked against.
  if (!SSL_set_tlsext_host_name(secure.native_handle(), target.host.c_str())) {
    co_return Error("tls: cannot set server name");
  }
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::client, kUseAwaitable);
  if (hec) co_return errorf("tls handshake: {}", hec.message());
  auto status = co_await exchange(secure, target);
  raw.close();
  co_return status;
}

}  // namespace

awaitable<Result<uint16_t>> probeOnce(Dialer& dialer, const ProbeTarget& target,
                                      asio::ssl::context* tls, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, timeout);
  auto start = std::chrono::steady_clock::now();
  // The operator cancels whichever side loses. A probe that fails returns a Result instead of
  // throwing, so it also ends the race at once.
  auto outcome = co_await (probeBody(dialer, target, tls) || deadline.async_wait(kUseAwaitable));
  if (outcome.index() == 1) co_return Error("url test timed out");
  auto& status = std::get<0>(outcome);
  if (!status.ok()) co_return status.error();
  // The time covers dialing, the TLS handshake and the wait for the status line, whatever the
  // status is. Fractions are dropped, so 0.4 ms gives 0 and is raised to 1, while 70000 is held at
  // 65535 instead of wrapping to 4464.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  // 0 means "no result" to every reader of the history, so a success reads at least 1 ms.
  co_return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 65535));
}

}  // namespace quillnet::engine
