/*
 * Wraps OpenSSL's RAND_bytes as a RandomSource, refusing lengths that do not fit its int parameter
 * and passing on OpenSSL's error text on failure.
 */
#include "tls/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace quillnet::tls {

RandomSource systemRandom() {
  return [](uint8_t* out, size_t len) -> Status {
    if (len > static_cast<size_t>(INT_MAX)) return Error("random source: request too large");
    if (RAND_bytes(out, static_cast<int>(len)) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return Error(text);
    }
    return {};
  };
}

}  // namespace quillnet::tls
