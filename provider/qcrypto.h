#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillnet::provider {

// The sealed payload format shared with the provider: AES-128-GCM with one fixed 12-byte nonce,
// a 16-byte tag appended, no additional data, the whole in padded standard base64. The same form
// is used on the wire and for configurations kept in the catalogue database.
//
// Immutable after construction; Encrypt and Decrypt may be called from any thread at once.
class QCrypto {
 public:
  // Raw bytes; a key or nonce of the wrong size makes every call fail with the cipher's error.
  QCrypto(std::string nonce, std::string symmetricKey);

  // Builds the codec from hex texts (16-byte key, 12-byte nonce).
  static Result<QCrypto> fromHex(std::string_view keyHex, std::string_view nonceHex);

  // Seals text; the result is the base64 of text.size() + 16 bytes.
  Result<std::string> Encrypt(std::string_view text) const;

  // Opens a sealed text. Carriage returns and line feeds anywhere in the input are skipped.
  // Fails with the base64 decoder's error, "ciphertext too short" (fewer than 12 bytes), or
  // "cipher: message authentication failed".
  Result<std::string> Decrypt(std::string_view sealed) const;

  // Opens many sealed texts with one keyed cipher context, for one thread at a time: the key
  // schedule and the context are set up once instead of once per text. Decrypt gives exactly
  // what QCrypto::Decrypt gives for the same text.
  class Opener {
   public:
    explicit Opener(const QCrypto& codec);
    ~Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    Result<std::string> Decrypt(std::string_view sealed);

   private:
    struct Context;
    std::unique_ptr<Context> ctx_;
  };

 private:
  std::string nonce_;
  std::string symmetricKey_;
};

// Standard padded base64 (RFC 4648, "+" and "/").
std::string base64Encode(std::string_view bytes);
// Decodes padded standard base64, skipping "\r" and "\n"; any other fault is an error naming
// the offending input byte.
Result<std::string> base64Decode(std::string_view text);
// Decodes a hex text (either case) into bytes.
Result<std::string> hexDecode(std::string_view hex);

}  // namespace quillnet::provider
