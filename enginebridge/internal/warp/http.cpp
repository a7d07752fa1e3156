/*
 * Speaks HTTP/1.1 over TLS connections and keeps finished connections for later requests.
 * ApiClient::send parses the URL, builds head and body as one string, writes it to a pooled or
 * newly dialed connection and hands that connection's reads to readResponse. There a Buffered
 * lives for one response only, so bytes it read beyond the response would be lost; this is why the
 * connection goes back to the pool only when the buffer is drained. The idle map is state that
 * requests share, and its mutex is held only while a connection is taken or put back, not during
 * network work.
 */
#include "enginebridge/internal/warp/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quillnet::enginebridge::warp {
namespace {

constexpr size_t kMaxLine = 8192;
constexpr size_t kMaxHeaderBytes = 65536;
constexpr size_t kMaxBody = 8 << 20;
constexpr size_t kMaxIdlePerHost = 2;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A buffered reader over a ReadFunction.
class Buffered {
 public:
  explicit Buffered(const ReadFunction& read) : read_(read) {}

  bool sawBytes() const { return saw_; }

  // One line without its CR LF; "unexpected EOF" when the stream ends first.
  Result<std::string> line() {
    std::string out;
    while (true) {
      if (pos_ == buffer_.size()) {
        if (Status s = fill(); !s.ok()) return s.error();
      }
      uint8_t c = buffer_[pos_++];
      if (c == '\n') {
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      out.push_back(static_cast<char>(c));
      // Counts a trailing CR but not the LF, so 8192 bytes before the LF pass and the next one
      // fails; a stream without line ends cannot grow the string further.
      if (out.size() > kMaxLine) return Error("http: header line too long");
    }
  }

  Status exact(size_t n, std::string& out) {
    while (n > 0) {
      if (pos_ == buffer_.size()) {
        if (Status s = fill(); !s.ok()) return s;
      }
      size_t take = std::min(n, buffer_.size() - pos_);
      out.append(reinterpret_cast<const char*>(buffer_.data() + pos_), take);
      pos_ += take;
      n -= take;
    }
    return {};
  }

  // Everything up to the end of the stream.
  Status rest(std::string& out) {
    while (true) {
      // The first pass takes what the header reads left in the buffer, later ones the chunk just
      // read. Here a read of 0 is the normal end, whereas fill turns it into an error.
      out.append(reinterpret_cast<const char*>(buffer_.data() + pos_), buffer_.size() - pos_);
      pos_ = buffer_.size();
      if (out.size() > kMaxBody) return Error("http: response body too large");
      uint8_t chunk[16384];
      auto n = read_(chunk, sizeof chunk);
      if (!n.ok()) return n.error();
      if (*n == 0) return {};
      saw_ = true;
      buffer_.assign(chunk, chunk + *n);
      pos_ = 0;
    }
  }

  bool drained() const { return pos_ == buffer_.size(); }

 private:
  Status fill() {
    uint8_t chunk[16384];
    auto n = read_(chunk, sizeof chunk);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("unexpected EOF");
    saw_ = true;
    buffer_.assign(chunk, chunk + *n);
    pos_ = 0;
    return {};
  }

  const ReadFunction& read_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  bool saw_ = false;
};

Result<size_t> parseSize(std::string_view text, int base) {
  size_t value = 0;
  text = trim(text);
  // An unsigned target makes from_chars refuse a minus sign, and a number too large for size_t
  // fails like any stray character. In base 16, "1a" gives 26 and "zz" is an error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return errorf("http: bad length {:?}", std::string(text));
  }
  return value;
}

Status readChunked(Buffered& in, std::string& body) {
  while (true) {
    auto sizeLine = in.line();
    if (!sizeLine.ok()) return sizeLine.error();
    std::string_view text = *sizeLine;
    // Drops a chunk extension: "3;x=1" becomes "3". Without a semicolon, find gives npos and the
    // line stays whole.
    text = text.substr(0, text.find(';'));
    auto size = parseSize(text, 16);
    if (!size.ok()) return size.error();
    // The first test keeps the sum in the second from wrapping round when the size is close to the
    // largest size_t.
    if (*size > kMaxBody || body.size() + *size > kMaxBody) {
      return Error("http: response body too large");
    }
    if (*size == 0) {
      while (true) {  // trailer lines up to the empty one
        auto trailer = in.line();
        if (!trailer.ok()) return trailer.error();
        if (trailer->empty()) return {};
      }
    }
    if (Status s = in.exact(*size, body); !s.ok()) return s;
    auto end = in.line();
    if (!end.ok()) return end.error();
    if (!end->empty()) return Error("http: malformed chunked encoding");
  }
}

struct Url {
  std::string host;  // as written, with the port when one is given
  std::string dialAddress;
  std::string path;
};

Result<Url> parseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return errorf("unsupported url {}", url);
  std::string_view rest = url.substr(kScheme.size());
  auto slash = rest.find('/');
  Url out;
  out.host = std::string(rest.substr(0, slash));
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.host.empty()) return errorf("url {} has no host", url);
  // One colon marks a port. Several mean an IPv6 literal, where only text after the bracket
  // counts: "[::1]" dials "[::1]:443", while "[::1]:8443" stays as it is.
  bool hasPort = out.host.back() != ']' && out.host.find(':') != std::string::npos &&
                 out.host.find(':') == out.host.rfind(':');
  if (out.host.front() == '[') hasPort = out.host.back() != ']';
  out.dialAddress = hasPort ? out.host : out.host + ":443";
  // Both parts go into the request head as they stand, so a space or line break here would alter
  // the request line or add a header.
  for (char c : out.path + out.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return errorf("invalid url {}", url);
  }
  return out;
}

}  // namespace

Result<HttpResponse> readResponse(const ReadFunction& read, bool& reusable, bool& sawBytes) {
  Buffered in(read);
  reusable = false;
  HttpResponse response;
  size_t headerBytes = 0;
  bool http11 = false;
  while (true) {
    auto status = in.line();
    // Set before the error check, so that a reply cut off within its status line still counts as
    // begun and send does not repeat the request.
    sawBytes = in.sawBytes();
    if (!status.ok()) return status.error();
    std::string_view line = *status;
    // In "HTTP/1.1 200 OK" the minor version is at index 7, a space at 8, the code at 9 to 11 and
    // a space or the end at 12. The length test comes first because the later ones index into the
    // line.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ' ||
        (line.size() > 12 && line[12] != ' ')) {
      return errorf("http: malformed status line {:?}", std::string(line.substr(0, 64)));
    }
    http11 = line[7] == '1';
    auto code = parseSize(line.substr(9, 3), 10);
    if (!code.ok() || *code < 100 || *code > 999) return Error("http: malformed status code");
    response.status = static_cast<int>(*code);
    response.headers.clear();
    while (true) {
      auto header = in.line();
      if (!header.ok()) return header.error();
      headerBytes += header->size();
      if (headerBytes > kMaxHeaderBytes) return Error("http: response headers too large");
      if (header->empty()) break;
      auto colon = header->find(':');
      if (colon == std::string::npos || colon == 0) return Error("http: malformed header line");
      response.headers.emplace_back(std::string(trim(header->substr(0, colon))),
                                    std::string(trim(std::string_view(*header).substr(colon + 1))));
    }
    // Interim replies carry no body; the real one follows.
    if (response.status >= 100 && response.status < 200 && response.status != 101) continue;
    break;
  }

  std::optional<std::string> length;
  bool chunked = false;
  bool close = !http11;
  for (const auto& [name, value] : response.headers) {
    if (equalsIgnoreCase(name, "Content-Length")) {
      // Equal repeats pass. Differing ones leave the body's end unknown; the comparison is of
      // text, so "5" and "05" conflict too.
      if (length && *length != value) return Error("http: conflicting Content-Length headers");
      length = value;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      if (!equalsIgnoreCase(value, "chunked")) {
        return errorf("http: unsupported transfer encoding {:?}", value);
      }
      chunked = true;
    } else if (equalsIgnoreCase(name, "Connection")) {
      if (equalsIgnoreCase(value, "close")) close = true;
    }
  }

  Status body;
  bool delimited = true;
  // The order decides the framing: these statuses have no body whatever their headers say, and
  // chunked coding outranks a Content-Length.
  if (response.status == 204 || response.status == 304 || response.status == 101) {
    // no body
  } else if (chunked) {
    body = readChunked(in, response.body);
  } else if (length) {
    auto size = parseSize(*length, 10);
    // Fails the whole response, unlike a bad chunk size or an oversized length, which leave status
    // and headers usable and end up in bodyError.
    if (!size.ok()) return size.error();
    if (*size > kMaxBody) {
      body = Error("http: response body too large");
    } else {
      body = in.exact(*size, response.body);
    }
  } else {
    delimited = false;
    body = in.rest(response.body);
  }
  if (!body.ok()) {
    response.bodyError = body.error();
    return response;
  }
  // A body that ran to the end of the stream leaves nothing to reuse, and after 101 the connection
  // carries another protocol.
  reusable = delimited && !close && in.drained() && response.status != 101;
  return response;
}

std::unique_ptr<TlsConnection> ApiClient::takeIdle(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(address);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  auto connection = std::move(it->second.back());
  it->second.pop_back();
  return connection;
}

void ApiClient::putIdle(const std::string& address, std::unique_ptr<TlsConnection> connection) {
  std::lock_guard lock(mutex_);
  auto& list = idle_[address];
  // A third idle connection is not stored and goes away with the parameter; connections in use are
  // not counted.
  if (list.size() < kMaxIdlePerHost) list.push_back(std::move(connection));
}

Result<HttpResponse> ApiClient::send(const HttpRequest& request) {
  auto url = parseUrl(request.url);
  if (!url.ok()) return url.error();
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return errorf("invalid header {:?}", name);
    }
  }
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, url->path, url->host);
  for (const auto& [name, value] : request.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    head += fmt::format("Content-Length: {}\r\n", request.body.size());
  }
  head += "\r\n";
  head += request.body;

  // A kept connection may have been closed by the server meanwhile: when it fails before any
  // byte of the reply arrives, the request goes out once more on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the first attempt looks in the pool, since a second kept connection might be stale too.
    std::unique_ptr<TlsConnection> connection = attempt == 0 ? takeIdle(url->dialAddress) : nullptr;
    bool reused = connection != nullptr;
    if (!connection) {
      auto dialed = dial_("tcp", url->dialAddress);
      if (!dialed.ok()) return dialed.error();
      connection = std::move(*dialed);
    }
    Status written = connection->write(head);
    bool reusable = false;
    bool sawBytes = false;
    Result<HttpResponse> response =
        written.ok() ? Result<HttpResponse>(Error("")) : Result<HttpResponse>(written.error());
    if (written.ok()) {
      TlsConnection* c = connection.get();
      response =
          readResponse([c](uint8_t* b, size_t n) { return c->read(b, n); }, reusable, sawBytes);
    }
    if (!response.ok()) {
      // A failed write also lands here with sawBytes false. A freshly dialed connection is not
      // retried, so the request is written at most twice.
      if (reused && !sawBytes) continue;
      return response.error();
    }
    if (reusable && !response->bodyError) putIdle(url->dialAddress, std::move(connection));
    return response;
  }
  return Error("http: request failed on a fresh connection");
}

}  // namespace quillnet::enginebridge::warp
