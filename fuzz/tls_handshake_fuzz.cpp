// Plays an arbitrary server side to our TLS client's handshake with a browser fingerprint's
// hello, so that the TLS 1.3 paths (ServerHello, HelloRetryRequest, the key share) and the
// TLS 1.2 fallback both see the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tls/client.h"
#include "tls/fingerprints.h"

using namespace quillnet;
using namespace quillnet::tls;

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
  // The same hello every run: the same order of extensions for Chrome.
  RandomSource fixed = [](uint8_t* out, size_t n) -> Status {
    std::memset(out, 0x5C, n);
    return {};
  };
  static const HelloDescription hello = *fingerprintHello("chrome", fixed);
  (void)Connection::handshake(
      std::make_unique<InputStream>(data, size),
      {.serverName = "tls.quillnet.test", .systemRoots = false, .hello = hello}, fixed);
  return 0;
}
