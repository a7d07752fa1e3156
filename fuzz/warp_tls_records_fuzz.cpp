// Plays an arbitrary server side to our TLS client's handshake, and to the HTTP reply reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "enginebridge/internal/warp/http.h"
#include "enginebridge/internal/warp/tls_client.h"

using namespace quillnet;
using namespace quillnet::enginebridge::warp;

namespace {

// Serves the input in small pieces and discards what the client writes.
class InputStream : public Stream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Result<size_t> readSome(uint8_t* buffer, size_t length) override {
    size_t n = std::min({length, size_ - pos_, size_t{333}});
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return n;
  }
  Status writeAll(const uint8_t*, size_t) override { return {}; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  size_t length = size - 1;
  if (data[0] & 1) {
    (void)TlsConnection::handshake(std::make_unique<InputStream>(body, length),
                                   TlsConfig{.serverName = "api.warp.test", .systemRoots = false},
                                   systemRandom());
  } else {
    InputStream in(body, length);
    bool reusable = false;
    bool saw = false;
    (void)readResponse([&in](uint8_t* b, size_t n) { return in.readSome(b, n); }, reusable, saw);
  }
  return 0;
}
