#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "enginebridge/internal/warp/tls_client.h"

namespace quillnet::enginebridge::warp {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "https://host[:port]/path"
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::optional<Error> bodyError;  // set when the head arrived but the body could not be read
};

// Reads at least one byte; 0 at the end of the stream.
using ReadFunction = std::function<Result<size_t>(uint8_t* buffer, size_t length)>;

// Reads one HTTP/1.1 response. `reusable` tells whether the connection may carry another
// request afterwards. `sawBytes` tells whether any byte of the response arrived.
Result<HttpResponse> readResponse(const ReadFunction& read, bool& reusable, bool& sawBytes);

// HTTP/1.1 over the TLS connections that `dial` opens, keeping idle connections for reuse.
// Thread-safe: concurrent requests use separate connections.
class ApiClient {
 public:
  using DialFunction = std::function<Result<std::unique_ptr<TlsConnection>>(
      std::string_view network, std::string_view address)>;

  explicit ApiClient(DialFunction dial) : dial_(std::move(dial)) {}

  // Sends the request and reads the whole response. A transport failure is the error; a body
  // that cannot be read is reported in the response's bodyError.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  std::unique_ptr<TlsConnection> takeIdle(const std::string& address);
  void putIdle(const std::string& address, std::unique_ptr<TlsConnection> connection);

  DialFunction dial_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<TlsConnection>>> idle_;  // guarded by mutex_
};

}  // namespace quillnet::enginebridge::warp
