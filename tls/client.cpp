#include "tls/client.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "common/system_roots.h"

namespace quillnet::tls {
namespace {

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;

constexpr uint8_t kHelloRequest = 0;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kServerKeyExchange = 12;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kServerHelloDone = 14;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kClientKeyExchange = 16;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kMessageHash = 254;

constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;
constexpr size_t kMaxHandshakeMessage = 1 << 18;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fmt::format("tls: {}", what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("tls: {}: {}", what, text);
}

std::string alertName(uint8_t code) {
  switch (code) {
    case 10:
      return "unexpected message";
    case 20:
      return "bad record MAC";
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 46:
      return "certificate unknown";
    case 47:
      return "illegal parameter";
    case 48:
      return "unknown certificate authority";
    case 50:
      return "error decoding message";
    case 51:
      return "error decrypting message";
    case 70:
      return "protocol version not supported";
    case 71:
      return "insufficient security level";
    case 80:
      return "internal error";
    case 109:
      return "missing extension";
    case 112:
      return "unrecognized name";
    case 120:
      return "no application protocol";
    default:
      return fmt::format("alert({})", code);
  }
}

// Bounds-checked reader over one message body.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}

  bool u8(uint8_t& v) {
    if (size_ - pos_ < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (size_ - pos_ < 2) return false;
    v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u24(uint32_t& v) {
    if (size_ - pos_ < 3) return false;
    v = static_cast<uint32_t>(data_[pos_] << 16 | data_[pos_ + 1] << 8 | data_[pos_ + 2]);
    pos_ += 3;
    return true;
  }
  bool bytes(size_t n, const uint8_t*& out) {
    if (size_ - pos_ < n) return false;
    out = data_ + pos_;
    pos_ += n;
    return true;
  }
  bool bytes(size_t n, Bytes& out) {
    const uint8_t* p;
    if (!bytes(n, p)) return false;
    out.assign(p, p + n);
    return true;
  }
  bool empty() const { return pos_ == size_; }
  size_t remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void put16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Bytes handshakeMessage(uint8_t type, const Bytes& body) {
  Bytes m{type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
          static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

Result<Bytes> digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) {
    return Error(opensslError("digest"));
  }
  return out;
}

Result<Bytes> hmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(),
            &n)) {
    return Error(opensslError("mac"));
  }
  mac.resize(n);
  return mac;
}

// Runs one of OpenSSL's key derivations with the digest of `md` and the given parameters.
Result<Bytes> kdf(const char* name, const EVP_MD* md, std::vector<OSSL_PARAM> params, size_t n) {
  EVP_KDF* fetched = EVP_KDF_fetch(nullptr, name, nullptr);
  if (!fetched) return Error(opensslError("key derivation unavailable"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(fetched);
  EVP_KDF_free(fetched);
  if (!ctx) return Error(opensslError("key derivation context"));
  std::string digestName = EVP_MD_get0_name(md);
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName.data(), 0));
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(n);
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return Error(opensslError("key derivation"));
  return out;
}

OSSL_PARAM octets(const char* key, const Bytes& b) {
  // OpenSSL only reads the parameter; an empty one still needs a valid pointer.
  static uint8_t none = 0;
  return OSSL_PARAM_construct_octet_string(key, b.empty() ? &none : const_cast<uint8_t*>(b.data()),
                                           b.size());
}

// The TLS 1.2 PRF over the suite's hash.
Result<Bytes> prf(const EVP_MD* md, const Bytes& secret, std::string_view label, const Bytes& seed,
                  size_t n) {
  Bytes fullSeed(label.begin(), label.end());
  append(fullSeed, seed);
  return kdf("TLS1-PRF", md,
             {octets(OSSL_KDF_PARAM_SECRET, secret), octets(OSSL_KDF_PARAM_SEED, fullSeed)}, n);
}

// TLS 1.3's HKDF-Extract; an empty `ikm` stands for the hash length of zeros.
Result<Bytes> hkdfExtract(const EVP_MD* md, const Bytes& salt, const Bytes& ikm) {
  Bytes zeros(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  return kdf("HKDF", md,
             {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
              octets(OSSL_KDF_PARAM_SALT, salt.empty() ? zeros : salt),
              octets(OSSL_KDF_PARAM_KEY, ikm.empty() ? zeros : ikm)},
             zeros.size());
}

// TLS 1.3's HKDF-Expand-Label.
Result<Bytes> expandLabel(const EVP_MD* md, const Bytes& secret, std::string_view label,
                          const Bytes& context, size_t n) {
  Bytes info;
  put16(info, n);
  std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(full.size()));
  // Byte by byte: GCC 12's optimiser misreads an insert of chars here as writing past the end.
  for (char c : full) info.push_back(static_cast<uint8_t>(c));
  info.push_back(static_cast<uint8_t>(context.size()));
  append(info, context);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  return kdf("HKDF", md,
             {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
              octets(OSSL_KDF_PARAM_KEY, secret), octets(OSSL_KDF_PARAM_INFO, info)},
             n);
}

enum class KeyExchange { Ecdhe, Dhe, Rsa };
enum class RecordCipher { Chacha20Poly1305, Aes128Gcm, Aes256Gcm, Aes128CbcSha, Aes256CbcSha };

// What one suite needs of the handshake and the record layer.
struct SuiteInfo {
  uint16_t id;
  bool tls13;
  KeyExchange exchange;  // TLS 1.2
  bool rsaCertificate;   // TLS 1.2; else an ECDSA one
  RecordCipher cipher;
  bool sha384;  // the handshake's hash; SHA-256 otherwise
};

constexpr SuiteInfo kSuites[] = {
    {0x1301, true, KeyExchange::Ecdhe, false, RecordCipher::Aes128Gcm, false},
    {0x1302, true, KeyExchange::Ecdhe, false, RecordCipher::Aes256Gcm, true},
    {0x1303, true, KeyExchange::Ecdhe, false, RecordCipher::Chacha20Poly1305, false},
    {0xCCA9, false, KeyExchange::Ecdhe, false, RecordCipher::Chacha20Poly1305, false},
    {0xCCA8, false, KeyExchange::Ecdhe, true, RecordCipher::Chacha20Poly1305, false},
    {0xC02B, false, KeyExchange::Ecdhe, false, RecordCipher::Aes128Gcm, false},
    {0xC02F, false, KeyExchange::Ecdhe, true, RecordCipher::Aes128Gcm, false},
    {0xC02C, false, KeyExchange::Ecdhe, false, RecordCipher::Aes256Gcm, true},
    {0xC030, false, KeyExchange::Ecdhe, true, RecordCipher::Aes256Gcm, true},
    {0xC009, false, KeyExchange::Ecdhe, false, RecordCipher::Aes128CbcSha, false},
    {0xC00A, false, KeyExchange::Ecdhe, false, RecordCipher::Aes256CbcSha, false},
    {0xC013, false, KeyExchange::Ecdhe, true, RecordCipher::Aes128CbcSha, false},
    {0xC014, false, KeyExchange::Ecdhe, true, RecordCipher::Aes256CbcSha, false},
    {0x0039, false, KeyExchange::Dhe, true, RecordCipher::Aes256CbcSha, false},
    {0x009C, false, KeyExchange::Rsa, true, RecordCipher::Aes128Gcm, false},
    {0x009D, false, KeyExchange::Rsa, true, RecordCipher::Aes256Gcm, true},
    {0x002F, false, KeyExchange::Rsa, true, RecordCipher::Aes128CbcSha, false},
    {0x0035, false, KeyExchange::Rsa, true, RecordCipher::Aes256CbcSha, false},
};

const SuiteInfo* suiteInfo(uint16_t suite) {
  for (const SuiteInfo& info : kSuites) {
    if (info.id == suite) return &info;
  }
  return nullptr;
}

const EVP_MD* suiteHash(const SuiteInfo& info) { return info.sha384 ? EVP_sha384() : EVP_sha256(); }

constexpr size_t kCbcBlock = 16;
constexpr size_t kSha1Length = 20;
constexpr size_t kTagLength = 16;
// Below this a DHE group gives no real protection.
constexpr int kMinDhBits = 1024;

bool isCbc(RecordCipher c) {
  return c == RecordCipher::Aes128CbcSha || c == RecordCipher::Aes256CbcSha;
}

// Key material of one direction of the record layer.
struct DirectionKeys {
  RecordCipher cipher = RecordCipher::Aes128Gcm;
  bool tls13 = false;
  Bytes macKey;  // HMAC-SHA1 key of the CBC suites
  Bytes key;
  // TLS 1.2: the 4-byte salt of AES-GCM, the 12-byte IV of ChaCha20-Poly1305, none for CBC.
  // TLS 1.3: the 12-byte IV.
  Bytes iv;
  uint64_t sequence = 0;
  bool active = false;
  // The nonce is the IV with the sequence number mixed in, except for TLS 1.2's AES-GCM.
  bool xorNonce() const { return tls13 || cipher == RecordCipher::Chacha20Poly1305; }
};

Bytes nonceFor(const DirectionKeys& keys, uint64_t sequence, const uint8_t* explicitPart) {
  Bytes nonce = keys.iv;
  if (keys.xorNonce()) {
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(sequence >> (56 - 8 * i));
  } else {
    nonce.insert(nonce.end(), explicitPart, explicitPart + 8);
  }
  return nonce;
}

Bytes additionalData(uint64_t sequence, uint8_t type, size_t length) {
  Bytes ad;
  for (int i = 0; i < 8; ++i) ad.push_back(static_cast<uint8_t>(sequence >> (56 - 8 * i)));
  ad.push_back(type);
  ad.push_back(0x03);
  ad.push_back(0x03);
  put16(ad, length);
  return ad;
}

// TLS 1.3's additional data: the record header.
Bytes recordHeader(size_t length) {
  Bytes ad{kApplicationData, 0x03, 0x03};
  put16(ad, length);
  return ad;
}

const EVP_CIPHER* evpCipher(RecordCipher cipher) {
  switch (cipher) {
    case RecordCipher::Chacha20Poly1305:
      return EVP_chacha20_poly1305();
    case RecordCipher::Aes128Gcm:
      return EVP_aes_128_gcm();
    case RecordCipher::Aes256Gcm:
      return EVP_aes_256_gcm();
    case RecordCipher::Aes128CbcSha:
      return EVP_aes_128_cbc();
    case RecordCipher::Aes256CbcSha:
      return EVP_aes_256_cbc();
  }
  return nullptr;
}

const EVP_CIPHER* cipherFor(const DirectionKeys& keys) { return evpCipher(keys.cipher); }

size_t keyLength(RecordCipher cipher) {
  return static_cast<size_t>(EVP_CIPHER_get_key_length(evpCipher(cipher)));
}

// HMAC-SHA1 over the record's sequence number, header and plaintext.
Result<Bytes> recordMac(const DirectionKeys& keys, uint64_t sequence, uint8_t type,
                        const uint8_t* data, size_t length) {
  Bytes input = additionalData(sequence, type, length);
  input.insert(input.end(), data, data + length);
  return hmac(EVP_sha1(), keys.macKey, input);
}

// AES-CBC over whole blocks, no padding of OpenSSL's own.
Result<Bytes> cbc(const DirectionKeys& keys, bool encrypt, const uint8_t* iv, const uint8_t* data,
                  size_t length) {
  std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(length + kCbcBlock);
  int n = 0;
  int last = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipherFor(keys), nullptr, keys.key.data(), iv, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, data, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &last) != 1) {
    return Error(opensslError(encrypt ? "encrypt" : "decrypt"));
  }
  out.resize(static_cast<size_t>(n + last));
  return out;
}

// MAC, then padding, then encryption under a fresh explicit IV.
Result<Bytes> sealCbc(DirectionKeys& keys, const RandomSource& random, uint8_t type,
                      const uint8_t* data, size_t length) {
  auto mac = recordMac(keys, keys.sequence++, type, data, length);
  if (!mac.ok()) return mac.error();
  Bytes plain(data, data + length);
  append(plain, *mac);
  size_t pad = kCbcBlock - 1 - plain.size() % kCbcBlock;
  plain.insert(plain.end(), pad + 1, static_cast<uint8_t>(pad));
  Bytes out(kCbcBlock);
  if (Status s = random(out.data(), out.size()); !s.ok()) return s.error();
  auto sealed = cbc(keys, true, out.data(), plain.data(), plain.size());
  if (!sealed.ok()) return sealed.error();
  append(out, *sealed);
  return out;
}

// Decrypts and checks padding and MAC; every kind of damage gives the same error, and the MAC
// is computed whether the padding was good or not.
Result<Bytes> openCbc(DirectionKeys& keys, uint8_t type, const Bytes& record) {
  uint64_t seq = keys.sequence++;
  Error bad("tls: bad record MAC");
  if (record.size() < 2 * kCbcBlock + kCbcBlock || record.size() % kCbcBlock != 0) return bad;
  auto plain =
      cbc(keys, false, record.data(), record.data() + kCbcBlock, record.size() - kCbcBlock);
  if (!plain.ok()) {
    ERR_clear_error();
    return bad;
  }
  size_t pad = plain->back();
  bool goodPadding = pad + 1 + kSha1Length <= plain->size();
  for (size_t i = 0; goodPadding && i <= pad; ++i) {
    goodPadding = (*plain)[plain->size() - 1 - i] == pad;
  }
  if (!goodPadding) pad = 0;
  size_t length = plain->size() - pad - 1 - kSha1Length;
  auto mac = recordMac(keys, seq, type, plain->data(), length);
  if (!mac.ok()) return mac.error();
  if (CRYPTO_memcmp(mac->data(), plain->data() + length, kSha1Length) != 0 || !goodPadding) {
    return bad;
  }
  plain->resize(length);
  return std::move(*plain);
}

// AEAD encryption: the ciphertext with its tag appended.
Result<Bytes> aeadSeal(const DirectionKeys& keys, const Bytes& nonce, const Bytes& ad,
                       const uint8_t* data, size_t length) {
  std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(length + kTagLength);
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipherFor(keys), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, data, static_cast<int>(length)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLength, out.data() + length) != 1) {
    return Error(opensslError("encrypt"));
  }
  return out;
}

// AEAD decryption of a ciphertext with its tag; any damage is a bad record MAC.
Result<Bytes> aeadOpen(const DirectionKeys& keys, const Bytes& nonce, const Bytes& ad,
                       const uint8_t* body, size_t length) {
  if (length < kTagLength) return Error("tls: bad record MAC");
  length -= kTagLength;
  std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(length + 1);
  int n = 0;
  Bytes tag(body + length, body + length + kTagLength);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipherFor(keys), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, body, static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLength, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) != 1) {
    ERR_clear_error();
    return Error("tls: bad record MAC");
  }
  out.resize(length);
  return out;
}

// A record's payload under the keys: TLS 1.3's carries the content type at its end.
Result<Bytes> sealRecord(DirectionKeys& keys, const RandomSource& random, uint8_t type,
                         const uint8_t* data, size_t length) {
  if (keys.tls13) {
    Bytes inner(data, data + length);
    inner.push_back(type);
    Bytes nonce = nonceFor(keys, keys.sequence++, nullptr);
    return aeadSeal(keys, nonce, recordHeader(inner.size() + kTagLength), inner.data(),
                    inner.size());
  }
  if (isCbc(keys.cipher)) return sealCbc(keys, random, type, data, length);
  uint64_t seq = keys.sequence++;
  uint8_t explicitPart[8];
  for (int i = 0; i < 8; ++i) explicitPart[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  auto sealed = aeadSeal(keys, nonceFor(keys, seq, explicitPart), additionalData(seq, type, length),
                         data, length);
  if (!sealed.ok() || keys.xorNonce()) return sealed;
  Bytes out(explicitPart, explicitPart + 8);
  append(out, *sealed);
  return out;
}

// Opens a record; `type` is the record's, and for TLS 1.3 becomes the inner content type.
Result<Bytes> open(DirectionKeys& keys, uint8_t& type, const Bytes& record) {
  if (keys.tls13) {
    if (type != kApplicationData) return Error("tls: unexpected plaintext record");
    auto inner = aeadOpen(keys, nonceFor(keys, keys.sequence++, nullptr),
                          recordHeader(record.size()), record.data(), record.size());
    if (!inner.ok()) return inner.error();
    while (!inner->empty() && inner->back() == 0) inner->pop_back();
    if (inner->empty()) return Error("tls: record without a content type");
    type = inner->back();
    inner->pop_back();
    return inner;
  }
  if (isCbc(keys.cipher)) return openCbc(keys, type, record);
  size_t explicitLength = keys.xorNonce() ? 0 : 8;
  if (record.size() < explicitLength + kTagLength) return Error("tls: bad record MAC");
  uint64_t seq = keys.sequence++;
  size_t length = record.size() - explicitLength - kTagLength;
  return aeadOpen(keys, nonceFor(keys, seq, record.data()), additionalData(seq, type, length),
                  record.data() + explicitLength, record.size() - explicitLength);
}

// Digest and padding of a signature algorithm; nullopt for one we cannot check.
struct SignatureScheme {
  const EVP_MD* md;  // none for Ed25519
  int keyType;
  bool pss;
  bool tls13;  // allowed in TLS 1.3's CertificateVerify
};

std::optional<SignatureScheme> schemeFor(uint16_t alg) {
  switch (alg) {
    case 0x0403:
      return SignatureScheme{EVP_sha256(), EVP_PKEY_EC, false, true};
    case 0x0503:
      return SignatureScheme{EVP_sha384(), EVP_PKEY_EC, false, true};
    case 0x0603:
      return SignatureScheme{EVP_sha512(), EVP_PKEY_EC, false, true};
    case 0x0804:
      return SignatureScheme{EVP_sha256(), EVP_PKEY_RSA, true, true};
    case 0x0805:
      return SignatureScheme{EVP_sha384(), EVP_PKEY_RSA, true, true};
    case 0x0806:
      return SignatureScheme{EVP_sha512(), EVP_PKEY_RSA, true, true};
    case 0x0807:
      return SignatureScheme{nullptr, EVP_PKEY_ED25519, false, true};
    case 0x0401:
      return SignatureScheme{EVP_sha256(), EVP_PKEY_RSA, false, false};
    case 0x0501:
      return SignatureScheme{EVP_sha384(), EVP_PKEY_RSA, false, false};
    case 0x0601:
      return SignatureScheme{EVP_sha512(), EVP_PKEY_RSA, false, false};
    case 0x0203:
      return SignatureScheme{EVP_sha1(), EVP_PKEY_EC, false, false};
    case 0x0201:
      return SignatureScheme{EVP_sha1(), EVP_PKEY_RSA, false, false};
    default:
      return std::nullopt;
  }
}

Status verifySignature(EVP_PKEY* key, uint16_t alg, const std::vector<uint16_t>& offered,
                       bool tls13, const Bytes& signedData, const Bytes& sig) {
  auto scheme = schemeFor(alg);
  if (!scheme || (tls13 && !scheme->tls13) ||
      std::find(offered.begin(), offered.end(), alg) == offered.end()) {
    return Error(fmt::format("tls: server used unoffered signature algorithm {:#06x}", alg));
  }
  if (scheme->keyType != EVP_PKEY_get_base_id(key)) {
    return Error("tls: signature algorithm does not match the key");
  }
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, scheme->md, nullptr, key) != 1) {
    return Error(opensslError("verify init"));
  }
  if (scheme->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return Error(opensslError("verify init"));
  }
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), signedData.data(), signedData.size()) !=
      1) {
    ERR_clear_error();
    return Error("tls: invalid signature by the server certificate");
  }
  return {};
}

// Adds every certificate of PEM text to `store`; text without one is an error.
Status addPemCertificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  int added = 0;
  while (bio) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1)
      return Error(opensslError("trusted certificate"));
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return Error("tls: no certificate in the trusted PEM text");
  return {};
}

Status verifyChain(const std::vector<std::unique_ptr<X509, X509Free>>& chain,
                   const Config& config) {
  if (!config.verifyPeer) return {};
  // OpenSSL would take an empty name as no name to check at all.
  if (config.serverName.empty()) return Error("tls: no server name to verify the certificate for");
  std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
  if (!store) return Error(opensslError("certificate store"));
  if (config.systemRoots) {
    if (Status s = http::addSystemRoots(store.get()); !s.ok()) return s;
  }
  if (!config.extraCaFile.empty() &&
      X509_STORE_load_file(store.get(), config.extraCaFile.c_str()) != 1) {
    return Error(opensslError("load " + config.extraCaFile));
  }
  if (!config.extraCaPem.empty()) {
    if (Status s = addPemCertificates(store.get(), config.extraCaPem); !s.ok()) return s;
  }
  std::unique_ptr<STACK_OF(X509), X509StackFree> untrusted(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) {
    X509_up_ref(chain[i].get());
    sk_X509_push(untrusted.get(), chain[i].get());
  }
  std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), untrusted.get()) != 1) {
    return Error(opensslError("verify context"));
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (X509_VERIFY_PARAM_set1_ip_asc(param, config.serverName.c_str()) != 1) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, config.serverName.c_str(), config.serverName.size()) !=
        1) {
      return Error(opensslError("verify host"));
    }
  }
  ERR_clear_error();
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Error(
        fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(code)));
  }
  return {};
}

// The curve of a group we run key exchange on; nullptr for another group.
const char* curveName(uint16_t group) {
  switch (group) {
    case kGroupP256:
      return "P-256";
    case kGroupP384:
      return "P-384";
    case kGroupP521:
      return "P-521";
    default:
      return nullptr;
  }
}

bool supportedGroup(uint16_t group) { return group == kGroupX25519 || curveName(group); }

Result<PkeyPtr> generateKey(uint16_t group) {
  EVP_PKEY* key = group == kGroupX25519
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName(group));
  if (!key) return Error(opensslError("key generation"));
  return PkeyPtr(key);
}

Result<Bytes> publicKeyBytes(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(key, &out);
  if (n == 0) return Error(opensslError("public key"));
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

// The secret agreed with peer through ctx, which derive_init has prepared.
Result<Bytes> derive(EVP_PKEY_CTX* ctx, EVP_PKEY* peer) {
  size_t n = 0;
  if (EVP_PKEY_derive_set_peer(ctx, peer) != 1 || EVP_PKEY_derive(ctx, nullptr, &n) != 1) {
    ERR_clear_error();
    return Error("tls: invalid server key share");
  }
  Bytes secret(n);
  if (EVP_PKEY_derive(ctx, secret.data(), &n) != 1) {
    ERR_clear_error();
    return Error("tls: invalid server key share");
  }
  secret.resize(n);
  return secret;
}

Result<Bytes> sharedSecret(EVP_PKEY* mine, uint16_t group, const Bytes& peerPoint) {
  PkeyPtr peer;
  if (group == kGroupX25519) {
    if (peerPoint.size() != 32) return Error("tls: invalid server key share");
    peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPoint.data(), 32));
  } else {
    if (peerPoint.empty() || peerPoint[0] != 4) return Error("tls: invalid server key share");
    peer.reset(EVP_PKEY_new());
    if (peer &&
        (EVP_PKEY_copy_parameters(peer.get(), mine) != 1 ||
         EVP_PKEY_set1_encoded_public_key(peer.get(), peerPoint.data(), peerPoint.size()) != 1)) {
      peer.reset();
    }
  }
  if (!peer) {
    ERR_clear_error();
    return Error("tls: invalid server key share");
  }
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) {
    ERR_clear_error();
    return Error("tls: invalid server key share");
  }
  return derive(ctx.get(), peer.get());
}

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A DH key from the server's group: its public value `y` when given, else the bare group.
Result<PkeyPtr> dhKey(const Bytes& p, const Bytes& g, const Bytes* y) {
  BnPtr bp(BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr));
  BnPtr bg(BN_bin2bn(g.data(), static_cast<int>(g.size()), nullptr));
  BnPtr by(y ? BN_bin2bn(y->data(), static_cast<int>(y->size()), nullptr) : nullptr);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
  if (!bp || !bg || (y && !by) || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, bp.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, bg.get()) != 1 ||
      (y && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, by.get()) != 1)) {
    return Error(opensslError("dh parameters"));
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
      OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, y ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                        params.get()) != 1) {
    ERR_clear_error();
    return Error("tls: invalid server DH parameters");
  }
  return PkeyPtr(key);
}

// Our DH share for the server's group: the public value and the pre-master secret (leading
// zero bytes stripped, as TLS wants).
Result<std::pair<Bytes, Bytes>> dheExchange(const Bytes& p, const Bytes& g, const Bytes& y) {
  BnPtr prime(BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr));
  if (!prime || BN_num_bits(prime.get()) < kMinDhBits) {
    return Error("tls: server's DH group is too small");
  }
  auto group = dhKey(p, g, nullptr);
  if (!group.ok()) return group.error();
  auto peer = dhKey(p, g, &y);
  if (!peer.ok()) return peer.error();
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> gen(
      EVP_PKEY_CTX_new_from_pkey(nullptr, group->get(), nullptr));
  EVP_PKEY* generated = nullptr;
  if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 || EVP_PKEY_keygen(gen.get(), &generated) != 1) {
    return Error(opensslError("key generation"));
  }
  PkeyPtr ours(generated);
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(ours.get(), OSSL_PKEY_PARAM_PUB_KEY, &raw) != 1) {
    return Error(opensslError("public key"));
  }
  BnPtr pub(raw);
  Bytes ourPublic(static_cast<size_t>(BN_num_bytes(pub.get())));
  BN_bn2bin(pub.get(), ourPublic.data());

  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, ours.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 0) != 1) {
    ERR_clear_error();
    return Error("tls: invalid server key share");
  }
  auto secret = derive(ctx.get(), peer->get());
  if (!secret.ok()) return secret.error();
  return std::make_pair(std::move(ourPublic), std::move(*secret));
}

// The RSA key exchange's pre-master secret (our version, then 46 random bytes), and the same
// encrypted to the server's key.
Result<std::pair<Bytes, Bytes>> rsaExchange(EVP_PKEY* serverKey, const RandomSource& random) {
  Bytes secret(48);
  secret[0] = 0x03;
  secret[1] = 0x03;
  if (Status s = random(secret.data() + 2, secret.size() - 2); !s.ok()) return s.error();
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, serverKey, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, secret.data(), secret.size()) != 1) {
    return Error(opensslError("rsa encrypt"));
  }
  Bytes encrypted(n);
  if (EVP_PKEY_encrypt(ctx.get(), encrypted.data(), &n, secret.data(), secret.size()) != 1) {
    return Error(opensslError("rsa encrypt"));
  }
  encrypted.resize(n);
  return std::make_pair(std::move(encrypted), std::move(secret));
}

// Parses a Certificate message's chain: TLS 1.3's carries a request context first and
// extensions after each certificate.
Result<std::vector<std::unique_ptr<X509, X509Free>>> parseChain(const Bytes& message, bool tls13) {
  Error malformed("tls: malformed Certificate message");
  Reader cr(message);
  uint8_t contextLength = 0;
  const uint8_t* skipped;
  if (tls13 && (!cr.u8(contextLength) || !cr.bytes(contextLength, skipped))) return malformed;
  uint32_t listLength = 0;
  if (!cr.u24(listLength) || listLength != cr.remaining()) return malformed;
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  while (!cr.empty()) {
    uint32_t length = 0;
    const uint8_t* der;
    if (!cr.u24(length) || !cr.bytes(length, der)) return malformed;
    uint16_t extensionsLength = 0;
    if (tls13 && (!cr.u16(extensionsLength) || !cr.bytes(extensionsLength, skipped))) {
      return malformed;
    }
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, length);
    if (!cert || p != der + length) {
      X509_free(cert);
      ERR_clear_error();
      return Error("tls: failed to parse certificate from server");
    }
    chain.emplace_back(cert);
  }
  if (chain.empty()) return Error("tls: server sent no certificate");
  return chain;
}

// The server's ALPN choice, which must be one we offered.
Result<std::string> parseAlpn(const Bytes& body, const std::vector<std::string>& offered) {
  Reader a(body);
  uint16_t listLength = 0;
  uint8_t nameLength = 0;
  const uint8_t* name;
  if (!a.u16(listLength) || !a.u8(nameLength) || !a.bytes(nameLength, name) || !a.empty() ||
      listLength != nameLength + 1u) {
    return Error("tls: malformed ALPN extension");
  }
  std::string alpn(reinterpret_cast<const char*>(name), nameLength);
  if (std::find(offered.begin(), offered.end(), alpn) == offered.end()) {
    return Error("tls: server selected unadvertised ALPN protocol");
  }
  return alpn;
}

// A ServerHello (or HelloRetryRequest) taken apart.
struct ServerHello {
  uint16_t version = 0;
  Bytes random;
  Bytes sessionId;
  uint16_t suite = 0;
  uint8_t compression = 0;
  std::map<uint16_t, Bytes> extensions;

  const Bytes* extension(uint16_t type) const {
    auto it = extensions.find(type);
    return it == extensions.end() ? nullptr : &it->second;
  }
};

// SHA-256 of "HelloRetryRequest": the random of a HelloRetryRequest.
constexpr uint8_t kRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
// The end of a TLS 1.3 server's random when it negotiates TLS 1.2.
constexpr uint8_t kDowngradeTls12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};

Result<ServerHello> parseServerHello(const Bytes& message) {
  Error malformed("tls: malformed ServerHello");
  Reader sh(message);
  ServerHello out;
  uint8_t sessionIdLength = 0;
  if (!sh.u16(out.version) || !sh.bytes(32, out.random) || !sh.u8(sessionIdLength) ||
      sessionIdLength > 32 || !sh.bytes(sessionIdLength, out.sessionId) || !sh.u16(out.suite) ||
      !sh.u8(out.compression)) {
    return malformed;
  }
  if (sh.empty()) return out;
  uint16_t extensionsLength = 0;
  const uint8_t* extensions;
  if (!sh.u16(extensionsLength) || !sh.bytes(extensionsLength, extensions) || !sh.empty()) {
    return malformed;
  }
  Reader ex(extensions, extensionsLength);
  while (!ex.empty()) {
    uint16_t type = 0;
    uint16_t length = 0;
    Bytes body;
    if (!ex.u16(type) || !ex.u16(length) || !ex.bytes(length, body) ||
        !out.extensions.emplace(type, std::move(body)).second) {
      return malformed;
    }
  }
  return out;
}

bool offered(const std::vector<uint16_t>& list, uint16_t code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

bool offersExtension(const HelloDescription& description, uint16_t type) {
  return std::any_of(description.extensions.begin(), description.extensions.end(),
                     [type](const Extension& e) { return e.type == type; });
}

// A lazily started coroutine returning T to the coroutine that awaits it. The handshake is a
// chain of them that suspends as a whole where it waits for the server's bytes (Impl::readRecord),
// so one handshake serves a blocking stream and an asynchronous one alike.
template <typename T>
class Task {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation = std::noop_coroutine();
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(Handle h) noexcept { return h.promise().continuation; }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_value(T v) { value.emplace(std::move(v)); }
    void unhandled_exception() { std::terminate(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() { return std::move(*handle_.promise().value); }

  // For the outermost task: runs it until it first suspends or ends.
  void start() { handle_.resume(); }
  bool done() const { return handle_.done(); }
  T& result() { return *handle_.promise().value; }

 private:
  explicit Task(Handle handle) : handle_(handle) {}
  Handle handle_;
};

}  // namespace

struct Connection::Impl {
  RandomSource random;              // explicit IVs of the CBC suites
  Bytes inbox;                      // raw bytes from the server, not yet a whole record
  bool inputEnded = false;          // the server ended its stream
  Bytes outbox;                     // records sealed and not yet handed to the caller to send
  std::coroutine_handle<> waiting;  // the handshake, suspended until more input arrives
  Bytes handshakeBytes;             // handshake payload not yet split into messages
  Bytes application;                // decrypted application data not yet handed out
  size_t applicationPos = 0;
  Bytes transcript;
  DirectionKeys readKeys;
  DirectionKeys writeKeys;
  DirectionKeys pendingReadKeys;  // TLS 1.2: the keys after the server's ChangeCipherSpec
  bool tls13 = false;
  bool middleboxCcs = false;      // a hello offering TLS 1.3 lets the server send ChangeCipherSpec
                                  // records that mean nothing, until TLS 1.2 is chosen
  const EVP_MD* hash = nullptr;   // TLS 1.3: the suite's, for key updates
  Bytes readSecret, writeSecret;  // TLS 1.3: the application traffic secrets
  bool expectChangeCipherSpec = false;
  bool peerClosed = false;
  std::optional<Error> failure;  // a failed connection stays failed

  Status writeRecord(uint8_t type, const uint8_t* data, size_t length, uint16_t version) {
    do {
      size_t chunk = std::min(length, kMaxPlaintext);
      Bytes payload;
      uint8_t outerType = type;
      if (writeKeys.active) {
        auto sealed = sealRecord(writeKeys, random, type, data, chunk);
        if (!sealed.ok()) return sealed.error();
        payload = std::move(*sealed);
        if (writeKeys.tls13) outerType = kApplicationData;
      } else {
        payload.assign(data, data + chunk);
      }
      outbox.insert(outbox.end(),
                    {outerType, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)});
      put16(outbox, payload.size());
      append(outbox, payload);
      data += chunk;
      length -= chunk;
    } while (length > 0);
    return {};
  }

  // The next whole record in the inbox, opened: the content type and plaintext; none while the
  // record is not whole. TLS 1.3's ChangeCipherSpec records, which only calm middleboxes, stay
  // plaintext.
  using Record = std::optional<std::pair<uint8_t, Bytes>>;
  Result<Record> nextRecord() {
    if (inbox.size() < 5) return Record();
    if ((inbox[1] != 3) || (inbox[0] < 20 || inbox[0] > 23)) {
      return Error("tls: malformed record header");
    }
    size_t length = static_cast<size_t>(inbox[3] << 8 | inbox[4]);
    if (length > kMaxCiphertext) return Error("tls: oversized record received");
    if (inbox.size() < 5 + length) return Record();
    uint8_t type = inbox[0];
    Bytes payload(inbox.begin() + 5, inbox.begin() + 5 + static_cast<long>(length));
    inbox.erase(inbox.begin(), inbox.begin() + 5 + static_cast<long>(length));
    if (readKeys.active && !(tls13 && type == kChangeCipherSpec)) {
      auto opened = open(readKeys, type, payload);
      if (!opened.ok()) return opened.error();
      payload = std::move(*opened);
    }
    if (payload.size() > kMaxPlaintext) return Error("tls: oversized record received");
    return Record(std::make_pair(type, std::move(payload)));
  }

  void feed(const uint8_t* data, size_t length) {
    if (length == 0) inputEnded = true;
    inbox.insert(inbox.end(), data, data + length);
  }

  // Suspends the handshake until the caller has fed more input.
  struct NeedInput {
    Impl& c;
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> h) { c.waiting = h; }
    void await_resume() const {}
  };

  // The next whole record, waiting for input as long as it takes.
  Task<Result<std::pair<uint8_t, Bytes>>> readRecord() {
    while (true) {
      auto record = nextRecord();
      if (!record.ok()) co_return record.error();
      if (*record) co_return std::move(**record);
      if (inputEnded) co_return Error("tls: connection closed by the server");
      co_await NeedInput{*this};
    }
  }

  Status alertError(const Bytes& payload) {
    if (payload.size() != 2) return Error("tls: malformed alert");
    if (payload[1] == 0) {
      peerClosed = true;
      return Error("tls: connection closed by the server");
    }
    return Error("tls: remote error: " + alertName(payload[1]));
  }

  // One whole message off the front of `handshakeBytes`, if there is one.
  using Message = std::optional<std::pair<uint8_t, Bytes>>;
  Result<Message> takeMessage() {
    if (handshakeBytes.size() < 4) return Message();
    size_t length =
        static_cast<size_t>(handshakeBytes[1] << 16 | handshakeBytes[2] << 8 | handshakeBytes[3]);
    if (length > kMaxHandshakeMessage) return Error("tls: oversized handshake message");
    if (handshakeBytes.size() < 4 + length) return Message();
    uint8_t type = handshakeBytes[0];
    auto end = handshakeBytes.begin() + 4 + static_cast<long>(length);
    Bytes body(handshakeBytes.begin() + 4, end);
    transcript.insert(transcript.end(), handshakeBytes.begin(), end);
    handshakeBytes.erase(handshakeBytes.begin(), end);
    return Message(std::make_pair(type, std::move(body)));
  }

  // The next handshake message (with its header, added to the transcript).
  Task<Result<std::pair<uint8_t, Bytes>>> readHandshake() {
    while (true) {
      auto message = takeMessage();
      if (!message.ok()) co_return message.error();
      if (*message) co_return std::move(**message);
      auto record = co_await readRecord();
      if (!record.ok()) co_return record.error();
      auto& [type, payload] = *record;
      if (type == kHandshake) {
        if (payload.empty()) co_return Error("tls: empty handshake record");
        append(handshakeBytes, payload);
      } else if (type == kChangeCipherSpec && middleboxCcs) {
        if (payload != Bytes{1}) co_return Error("tls: unexpected ChangeCipherSpec");
      } else if (type == kChangeCipherSpec) {
        if (!expectChangeCipherSpec || !handshakeBytes.empty() || payload != Bytes{1}) {
          co_return Error("tls: unexpected ChangeCipherSpec");
        }
        expectChangeCipherSpec = false;
        readKeys = pendingReadKeys;
        readKeys.active = true;
      } else if (type == kAlert) {
        co_return alertError(payload).error();
      } else {
        co_return Error("tls: unexpected record during the handshake");
      }
    }
  }

  Task<Result<Bytes>> expectMessage(uint8_t wanted) {
    auto message = co_await readHandshake();
    if (!message.ok()) co_return message.error();
    if (message->first != wanted) {
      co_return Error(fmt::format("tls: unexpected handshake message type {} (wanted {})",
                                  message->first, wanted));
    }
    co_return std::move(message->second);
  }

  Result<Bytes> transcriptHash(const EVP_MD* md) const { return digest(md, transcript); }

  // TLS 1.3 traffic keys from a traffic secret.
  Result<DirectionKeys> trafficKeys(const SuiteInfo& suite, const Bytes& secret) const {
    DirectionKeys keys;
    keys.cipher = suite.cipher;
    keys.tls13 = true;
    keys.active = true;
    auto key = expandLabel(hash, secret, "key", {}, keyLength(suite.cipher));
    if (!key.ok()) return key.error();
    auto iv = expandLabel(hash, secret, "iv", {}, 12);
    if (!iv.ok()) return iv.error();
    keys.key = std::move(*key);
    keys.iv = std::move(*iv);
    return keys;
  }

  // TLS 1.3: the next traffic secret of one direction, and its keys.
  Status updateKeys(Bytes& secret, DirectionKeys& keys) {
    auto next = expandLabel(hash, secret, "traffic upd", {}, secret.size());
    if (!next.ok()) return next.error();
    secret = std::move(*next);
    auto key = expandLabel(hash, secret, "key", {}, keys.key.size());
    if (!key.ok()) return key.error();
    auto iv = expandLabel(hash, secret, "iv", {}, 12);
    if (!iv.ok()) return iv.error();
    keys.key = std::move(*key);
    keys.iv = std::move(*iv);
    keys.sequence = 0;
    return {};
  }

  // TLS 1.3's messages after the handshake: session tickets (we keep none) and key updates.
  Status postHandshake(const Bytes& payload) {
    append(handshakeBytes, payload);
    while (true) {
      auto message = takeMessage();
      if (!message.ok()) return message.error();
      transcript.clear();
      if (!*message) return {};
      auto& [type, body] = **message;
      if (type == kNewSessionTicket) continue;
      if (type != kKeyUpdate || body.size() != 1 || body[0] > 1) {
        return Error("tls: unexpected record after the handshake");
      }
      if (!handshakeBytes.empty()) return Error("tls: unexpected data after a key update");
      if (Status s = updateKeys(readSecret, readKeys); !s.ok()) return s;
      if (body[0] == 1) {
        Bytes reply = handshakeMessage(kKeyUpdate, {0});
        if (Status s = writeRecord(kHandshake, reply.data(), reply.size(), 0x0303); !s.ok()) {
          return s;
        }
        if (Status s = updateKeys(writeSecret, writeKeys); !s.ok()) return s;
      }
    }
  }
};

namespace {

// What the handshake found, for the connection's accessors.
struct Negotiated {
  uint16_t version = 0;
  uint16_t suite = 0;
  uint16_t group = 0;
  std::string alpn;
};

// The client's generated key for each group it sent (or will send) a share for.
using KeyShares = std::map<uint16_t, PkeyPtr>;

Task<Result<Negotiated>> handshake13(Connection::Impl& c, const Config& config,
                                     const ServerHello& sh, const SuiteInfo& suite,
                                     const KeyShares& keys, bool sentCcs) {
  const HelloDescription& description = config.hello;
  Negotiated result;
  const Bytes* share = sh.extension(kExtKeyShare);
  if (!share) co_return Error("tls: server sent no usable key share");
  Reader ks(*share);
  uint16_t pointLength = 0;
  Bytes serverPoint;
  if (!ks.u16(result.group) || !ks.u16(pointLength) || !ks.bytes(pointLength, serverPoint) ||
      !ks.empty()) {
    co_return Error("tls: server sent no usable key share");
  }
  auto ours = keys.find(result.group);
  if (ours == keys.end()) co_return Error("tls: server selected an unoffered key share");
  auto shared = sharedSecret(ours->second.get(), result.group, serverPoint);
  if (!shared.ok()) co_return shared.error();
  if (!c.handshakeBytes.empty()) co_return Error("tls: unexpected data after ServerHello");

  // The handshake secrets.
  const EVP_MD* md = c.hash = suiteHash(suite);
  auto early = hkdfExtract(md, {}, {});
  if (!early.ok()) co_return early.error();
  auto emptyHash = digest(md, {});
  if (!emptyHash.ok()) co_return emptyHash.error();
  size_t hashLength = emptyHash->size();
  auto derived = expandLabel(md, *early, "derived", *emptyHash, hashLength);
  if (!derived.ok()) co_return derived.error();
  auto handshakeSecret = hkdfExtract(md, *derived, *shared);
  if (!handshakeSecret.ok()) co_return handshakeSecret.error();
  auto helloHash = c.transcriptHash(md);
  if (!helloHash.ok()) co_return helloHash.error();
  auto clientHs = expandLabel(md, *handshakeSecret, "c hs traffic", *helloHash, hashLength);
  auto serverHs = expandLabel(md, *handshakeSecret, "s hs traffic", *helloHash, hashLength);
  if (!clientHs.ok()) co_return clientHs.error();
  if (!serverHs.ok()) co_return serverHs.error();
  auto serverKeys = c.trafficKeys(suite, *serverHs);
  if (!serverKeys.ok()) co_return serverKeys.error();
  c.readKeys = std::move(*serverKeys);

  // EncryptedExtensions.
  auto ee = co_await c.expectMessage(kEncryptedExtensions);
  if (!ee.ok()) co_return ee.error();
  {
    Reader er(*ee);
    uint16_t length = 0;
    if (!er.u16(length) || length != er.remaining()) {
      co_return Error("tls: malformed EncryptedExtensions");
    }
    while (!er.empty()) {
      uint16_t type = 0;
      Bytes body;
      if (!er.u16(type) || !er.u16(length) || !er.bytes(length, body)) {
        co_return Error("tls: malformed EncryptedExtensions");
      }
      if (type == kExtAlpn) {
        auto alpn = parseAlpn(body, description.alpn);
        if (!alpn.ok()) co_return alpn.error();
        result.alpn = std::move(*alpn);
      }
    }
  }

  // CertificateRequest (answered with no certificate), Certificate, CertificateVerify.
  auto message = co_await c.readHandshake();
  if (!message.ok()) co_return message.error();
  bool certificateRequested = message->first == kCertificateRequest;
  Bytes requestContext;
  if (certificateRequested) {
    Reader rr(message->second);
    uint8_t length = 0;
    if (!rr.u8(length) || !rr.bytes(length, requestContext)) {
      co_return Error("tls: malformed CertificateRequest");
    }
    message = co_await c.readHandshake();
    if (!message.ok()) co_return message.error();
  }
  if (message->first != kCertificate) {
    co_return Error(fmt::format("tls: unexpected handshake message type {} (wanted {})",
                                message->first, kCertificate));
  }
  auto chain = parseChain(message->second, true);
  if (!chain.ok()) co_return chain.error();
  if (Status s = verifyChain(*chain, config); !s.ok()) co_return s.error();
  EVP_PKEY* serverKey = X509_get0_pubkey((*chain)[0].get());
  if (!serverKey) co_return Error(opensslError("server public key"));
  auto certificateHash = c.transcriptHash(md);
  if (!certificateHash.ok()) co_return certificateHash.error();
  auto verify = co_await c.expectMessage(kCertificateVerify);
  if (!verify.ok()) co_return verify.error();
  {
    Reader vr(*verify);
    uint16_t alg = 0;
    uint16_t length = 0;
    Bytes signature;
    if (!vr.u16(alg) || !vr.u16(length) || !vr.bytes(length, signature) || !vr.empty()) {
      co_return Error("tls: malformed CertificateVerify");
    }
    Bytes signedData(64, 0x20);
    std::string_view context = "TLS 1.3, server CertificateVerify";
    signedData.insert(signedData.end(), context.begin(), context.end());
    signedData.push_back(0);
    append(signedData, *certificateHash);
    if (Status s = verifySignature(serverKey, alg, description.signatureAlgorithms, true,
                                   signedData, signature);
        !s.ok()) {
      co_return s.error();
    }
  }

  // The server's Finished, then the application secrets over the transcript up to it.
  auto finishedKey = [&](const Bytes& secret) {
    return expandLabel(md, secret, "finished", {}, hashLength);
  };
  auto beforeFinished = c.transcriptHash(md);
  if (!beforeFinished.ok()) co_return beforeFinished.error();
  auto serverFinished = co_await c.expectMessage(kFinished);
  if (!serverFinished.ok()) co_return serverFinished.error();
  auto serverFinishedKey = finishedKey(*serverHs);
  if (!serverFinishedKey.ok()) co_return serverFinishedKey.error();
  auto expected = hmac(md, *serverFinishedKey, *beforeFinished);
  if (!expected.ok()) co_return expected.error();
  if (serverFinished->size() != expected->size() ||
      CRYPTO_memcmp(serverFinished->data(), expected->data(), expected->size()) != 0) {
    co_return Error("tls: server's Finished message was incorrect");
  }
  if (!c.handshakeBytes.empty()) co_return Error("tls: unexpected data after the handshake");
  auto serverFinishedHash = c.transcriptHash(md);
  if (!serverFinishedHash.ok()) co_return serverFinishedHash.error();
  auto derived2 = expandLabel(md, *handshakeSecret, "derived", *emptyHash, hashLength);
  if (!derived2.ok()) co_return derived2.error();
  auto master = hkdfExtract(md, *derived2, {});
  if (!master.ok()) co_return master.error();
  auto clientAp = expandLabel(md, *master, "c ap traffic", *serverFinishedHash, hashLength);
  auto serverAp = expandLabel(md, *master, "s ap traffic", *serverFinishedHash, hashLength);
  if (!clientAp.ok()) co_return clientAp.error();
  if (!serverAp.ok()) co_return serverAp.error();

  // Our flight: ChangeCipherSpec (for middleboxes, once), then under the handshake keys an
  // empty Certificate when asked, and Finished.
  if (!sentCcs) {
    uint8_t ccs = 1;
    if (Status s = c.writeRecord(kChangeCipherSpec, &ccs, 1, 0x0303); !s.ok()) co_return s.error();
  }
  auto clientKeys = c.trafficKeys(suite, *clientHs);
  if (!clientKeys.ok()) co_return clientKeys.error();
  c.writeKeys = std::move(*clientKeys);
  Bytes flight;
  if (certificateRequested) {
    Bytes body{static_cast<uint8_t>(requestContext.size())};
    append(body, requestContext);
    append(body, {0, 0, 0});
    flight = handshakeMessage(kCertificate, body);
    append(c.transcript, flight);
  }
  auto finishedHash = c.transcriptHash(md);
  if (!finishedHash.ok()) co_return finishedHash.error();
  auto clientFinishedKey = finishedKey(*clientHs);
  if (!clientFinishedKey.ok()) co_return clientFinishedKey.error();
  auto clientVerify = hmac(md, *clientFinishedKey, *finishedHash);
  if (!clientVerify.ok()) co_return clientVerify.error();
  append(flight, handshakeMessage(kFinished, *clientVerify));
  if (Status s = c.writeRecord(kHandshake, flight.data(), flight.size(), 0x0303); !s.ok()) {
    co_return s.error();
  }
  auto readAp = c.trafficKeys(suite, *serverAp);
  if (!readAp.ok()) co_return readAp.error();
  auto writeAp = c.trafficKeys(suite, *clientAp);
  if (!writeAp.ok()) co_return writeAp.error();
  c.readKeys = std::move(*readAp);
  c.writeKeys = std::move(*writeAp);
  c.readSecret = std::move(*serverAp);
  c.writeSecret = std::move(*clientAp);
  c.transcript.clear();
  co_return result;
}

Task<Result<Negotiated>> handshake12(Connection::Impl& c, const Config& config,
                                     const ServerHello& sh, const SuiteInfo& info,
                                     const HelloInputs& hello, KeyShares& keys) {
  const HelloDescription& description = config.hello;
  Negotiated result;
  if (sh.compression != 0) co_return Error("tls: server selected unsupported compression format");
  bool ticketExpected = false;
  if (const Bytes* ticket = sh.extension(kExtSessionTicket)) {
    if (!ticket->empty()) co_return Error("tls: malformed ServerHello");
    ticketExpected = true;
  }
  if (const Bytes* alpn = sh.extension(kExtAlpn)) {
    auto chosen = parseAlpn(*alpn, description.alpn);
    if (!chosen.ok()) co_return chosen.error();
    result.alpn = std::move(*chosen);
  }
  bool extendedMasterSecret = false;
  if (const Bytes* ems = sh.extension(kExtExtendedMasterSecret)) {
    if (!ems->empty() || !offersExtension(description, kExtExtendedMasterSecret)) {
      co_return Error("tls: unexpected extended master secret extension");
    }
    extendedMasterSecret = true;
  }
  const EVP_MD* md = suiteHash(info);

  // Certificate chain.
  auto certificate = co_await c.expectMessage(kCertificate);
  if (!certificate.ok()) co_return certificate.error();
  auto chain = parseChain(*certificate, false);
  if (!chain.ok()) co_return chain.error();
  if (Status s = verifyChain(*chain, config); !s.ok()) co_return s.error();
  EVP_PKEY* serverKey = X509_get0_pubkey((*chain)[0].get());
  if (!serverKey) co_return Error(opensslError("server public key"));
  int keyType = EVP_PKEY_get_base_id(serverKey);
  if ((info.rsaCertificate && keyType != EVP_PKEY_RSA) ||
      (!info.rsaCertificate && keyType != EVP_PKEY_EC)) {
    co_return Error("tls: server certificate key does not match the cipher suite");
  }

  // ServerKeyExchange: the server's ECDHE or DHE share, signed with the certificate's key. The
  // RSA key exchange has none.
  Bytes serverPoint;
  Bytes dhP, dhG;
  if (info.exchange != KeyExchange::Rsa) {
    auto keyExchange = co_await c.expectMessage(kServerKeyExchange);
    if (!keyExchange.ok()) co_return keyExchange.error();
    Reader kr(*keyExchange);
    bool good;
    if (info.exchange == KeyExchange::Ecdhe) {
      uint8_t curveType = 0;
      uint8_t pointLength = 0;
      good = kr.u8(curveType) && kr.u16(result.group) && kr.u8(pointLength) &&
             kr.bytes(pointLength, serverPoint);
      if (good && (curveType != 3 || !offered(description.groups, result.group) ||
                   !supportedGroup(result.group))) {
        co_return Error("tls: server selected unsupported curve");
      }
    } else {
      uint16_t pLength = 0, gLength = 0, yLength = 0;
      good = kr.u16(pLength) && pLength > 0 && kr.bytes(pLength, dhP) && kr.u16(gLength) &&
             gLength > 0 && kr.bytes(gLength, dhG) && kr.u16(yLength) && yLength > 0 &&
             kr.bytes(yLength, serverPoint);
    }
    size_t paramsLength = keyExchange->size() - kr.remaining();
    uint16_t sigAlg = 0;
    uint16_t sigLength = 0;
    Bytes signature;
    if (!good || !kr.u16(sigAlg) || !kr.u16(sigLength) || !kr.bytes(sigLength, signature) ||
        !kr.empty()) {
      co_return Error("tls: malformed ServerKeyExchange");
    }
    Bytes signedData(hello.random.begin(), hello.random.end());
    append(signedData, sh.random);
    signedData.insert(signedData.end(), keyExchange->begin(),
                      keyExchange->begin() + static_cast<long>(paramsLength));
    if (Status s = verifySignature(serverKey, sigAlg, description.signatureAlgorithms, false,
                                   signedData, signature);
        !s.ok()) {
      co_return s.error();
    }
  }

  bool certificateRequested = false;
  while (true) {
    auto message = co_await c.readHandshake();
    if (!message.ok()) co_return message.error();
    if (message->first == kCertificateRequest && !certificateRequested) {
      certificateRequested = true;
      continue;
    }
    if (message->first != kServerHelloDone || !message->second.empty()) {
      co_return Error(fmt::format("tls: unexpected handshake message type {} (wanted {})",
                                  message->first, kServerHelloDone));
    }
    break;
  }

  // Our side: (empty) Certificate when asked, ClientKeyExchange, ChangeCipherSpec, Finished.
  Bytes cke;
  Bytes preMaster;
  if (info.exchange == KeyExchange::Ecdhe) {
    auto& ours = keys[result.group];
    if (!ours) {
      auto generated = generateKey(result.group);
      if (!generated.ok()) co_return generated.error();
      ours = std::move(*generated);
    }
    auto ourPoint = publicKeyBytes(ours.get());
    if (!ourPoint.ok()) co_return ourPoint.error();
    auto shared = sharedSecret(ours.get(), result.group, serverPoint);
    if (!shared.ok()) co_return shared.error();
    preMaster = std::move(*shared);
    cke.push_back(static_cast<uint8_t>(ourPoint->size()));
    append(cke, *ourPoint);
  } else {
    // Both send a value with a two-byte length: our DH public value or the encrypted secret.
    auto exchanged = info.exchange == KeyExchange::Dhe ? dheExchange(dhP, dhG, serverPoint)
                                                       : rsaExchange(serverKey, c.random);
    if (!exchanged.ok()) co_return exchanged.error();
    put16(cke, exchanged->first.size());
    append(cke, exchanged->first);
    preMaster = std::move(exchanged->second);
  }

  Bytes flight;
  if (certificateRequested) append(flight, handshakeMessage(kCertificate, {0, 0, 0}));
  append(flight, handshakeMessage(kClientKeyExchange, cke));
  append(c.transcript, flight);

  Bytes randoms(hello.random.begin(), hello.random.end());
  append(randoms, sh.random);
  Result<Bytes> master = Error("");
  if (extendedMasterSecret) {
    auto sessionHash = c.transcriptHash(md);
    if (!sessionHash.ok()) co_return sessionHash.error();
    master = prf(md, preMaster, "extended master secret", *sessionHash, 48);
  } else {
    master = prf(md, preMaster, "master secret", randoms, 48);
  }
  if (!master.ok()) co_return master.error();
  Bytes serverThenClient(sh.random);
  serverThenClient.insert(serverThenClient.end(), hello.random.begin(), hello.random.end());
  // The key block: MAC keys (CBC suites), cipher keys, implicit IVs (AEAD suites), each
  // the client's first. The CBC suites' IVs travel in every record instead.
  size_t macLength = isCbc(info.cipher) ? kSha1Length : 0;
  size_t cipherKeyLength = keyLength(info.cipher);
  size_t ivLength = info.cipher == RecordCipher::Chacha20Poly1305 ? 12 : isCbc(info.cipher) ? 0 : 4;
  auto block = prf(md, *master, "key expansion", serverThenClient,
                   2 * (macLength + cipherKeyLength + ivLength));
  if (!block.ok()) co_return block.error();
  auto at = block->begin();
  auto take = [&at](size_t n) {
    Bytes b(at, at + static_cast<long>(n));
    at += static_cast<long>(n);
    return b;
  };
  c.writeKeys.cipher = c.pendingReadKeys.cipher = info.cipher;
  c.writeKeys.macKey = take(macLength);
  c.pendingReadKeys.macKey = take(macLength);
  c.writeKeys.key = take(cipherKeyLength);
  c.pendingReadKeys.key = take(cipherKeyLength);
  c.writeKeys.iv = take(ivLength);
  c.pendingReadKeys.iv = take(ivLength);

  if (Status s = c.writeRecord(kHandshake, flight.data(), flight.size(), 0x0303); !s.ok()) {
    co_return s.error();
  }
  uint8_t ccs = 1;
  if (Status s = c.writeRecord(kChangeCipherSpec, &ccs, 1, 0x0303); !s.ok()) co_return s.error();
  c.writeKeys.active = true;
  auto clientHash = c.transcriptHash(md);
  if (!clientHash.ok()) co_return clientHash.error();
  auto clientVerify = prf(md, *master, "client finished", *clientHash, 12);
  if (!clientVerify.ok()) co_return clientVerify.error();
  Bytes finished = handshakeMessage(kFinished, *clientVerify);
  append(c.transcript, finished);
  if (Status s = c.writeRecord(kHandshake, finished.data(), finished.size(), 0x0303); !s.ok()) {
    co_return s.error();
  }

  // Server: NewSessionTicket when announced, ChangeCipherSpec, Finished.
  c.expectChangeCipherSpec = true;
  if (ticketExpected) {
    auto ticket = co_await c.expectMessage(kNewSessionTicket);
    if (!ticket.ok()) co_return ticket.error();
    Reader tr(*ticket);
    const uint8_t* lifetime;
    uint16_t ticketLength = 0;
    const uint8_t* ticketBytes;
    if (!tr.bytes(4, lifetime) || !tr.u16(ticketLength) || !tr.bytes(ticketLength, ticketBytes) ||
        !tr.empty()) {
      co_return Error("tls: malformed NewSessionTicket");
    }
  }
  auto serverHash = c.transcriptHash(md);
  if (!serverHash.ok()) co_return serverHash.error();
  auto serverFinished = co_await c.expectMessage(kFinished);
  if (!serverFinished.ok()) co_return serverFinished.error();
  if (!c.readKeys.active) co_return Error("tls: server finished before ChangeCipherSpec");
  auto expected = prf(md, *master, "server finished", *serverHash, 12);
  if (!expected.ok()) co_return expected.error();
  if (*serverFinished != *expected) co_return Error("tls: server's Finished message was incorrect");
  if (!c.handshakeBytes.empty()) co_return Error("tls: unexpected data after the handshake");
  c.transcript.clear();
  co_return result;
}

// Server names go in SNI; address literals do not (RFC 6066).
bool isAddress(const std::string& name) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.c_str());
  ERR_clear_error();
  ASN1_OCTET_STRING_free(address);
  return address != nullptr;
}

// The whole handshake, from the hello to the connection's keys; `c` holds what the caller feeds
// in and the records to send.
Task<Result<Negotiated>> runHandshake(Connection::Impl& c, const Config& config,
                                      const RandomSource& random) {
  const HelloDescription& description = config.hello;
  c.middleboxCcs = description.offersTls13();

  HelloInputs hello;
  if (!isAddress(config.serverName)) hello.serverName = config.serverName;
  hello.sessionId.resize(32);
  std::array<uint8_t, 2 * kGreaseSlots> grease{};
  if (Status s = random(hello.random.data(), hello.random.size()); !s.ok()) co_return s.error();
  if (Status s = random(hello.sessionId.data(), hello.sessionId.size()); !s.ok()) {
    co_return s.error();
  }
  if (Status s = random(grease.data(), grease.size()); !s.ok()) co_return s.error();
  hello.grease = greaseValues(grease);
  KeyShares keys;
  auto addShare = [&](uint16_t group) -> Status {
    if (!supportedGroup(group)) {
      return Error(fmt::format("tls: no key exchange for group {:#06x}", group));
    }
    auto key = generateKey(group);
    if (!key.ok()) return key.error();
    auto pub = publicKeyBytes(key->get());
    if (!pub.ok()) return pub.error();
    hello.keyShares.emplace_back(group, std::move(*pub));
    keys[group] = std::move(*key);
    return {};
  };
  for (uint16_t group : description.keyShares) {
    if (group == kGrease) continue;
    if (Status s = addShare(group); !s.ok()) co_return s.error();
  }
  Bytes clientHello = buildClientHello(description, hello);
  c.transcript = clientHello;
  if (Status s = c.writeRecord(kHandshake, clientHello.data(), clientHello.size(), 0x0301);
      !s.ok()) {
    co_return s.error();
  }

  auto message = co_await c.expectMessage(kServerHello);
  if (!message.ok()) co_return message.error();
  auto sh = parseServerHello(*message);
  if (!sh.ok()) co_return sh.error();
  bool sentCcs = false;
  const SuiteInfo* retrySuite = nullptr;
  if (std::equal(sh->random.begin(), sh->random.end(), kRetryRandom)) {
    // HelloRetryRequest: the hello again with one share of the group the server asks for, the
    // server's cookie echoed, and the transcript restarting from the first hello's hash.
    const Bytes* versions = sh->extension(kExtSupportedVersions);
    const Bytes* share = sh->extension(kExtKeyShare);
    retrySuite = suiteInfo(sh->suite);
    if (!description.offersTls13() || !versions || *versions != Bytes{0x03, 0x04} || !share ||
        share->size() != 2 || !retrySuite || !retrySuite->tls13 ||
        !offered(description.cipherSuites, sh->suite)) {
      co_return Error("tls: malformed HelloRetryRequest");
    }
    uint16_t group = static_cast<uint16_t>((*share)[0] << 8 | (*share)[1]);
    if (!offered(description.groups, group) || keys.count(group)) {
      co_return Error("tls: HelloRetryRequest for an unoffered group");
    }
    keys.clear();
    hello.keyShares.clear();
    if (Status s = addShare(group); !s.ok()) co_return s.error();
    if (const Bytes* cookie = sh->extension(kExtCookie)) {
      if (cookie->size() < 3 ||
          static_cast<size_t>((*cookie)[0] << 8 | (*cookie)[1]) != cookie->size() - 2) {
        co_return Error("tls: malformed HelloRetryRequest");
      }
      hello.cookie.assign(cookie->begin() + 2, cookie->end());
    }
    HelloDescription retry = description;
    retry.keyShares = {group};
    Bytes retryMessage(c.transcript.begin() + static_cast<long>(clientHello.size()),
                       c.transcript.end());
    auto firstHash = digest(suiteHash(*retrySuite), clientHello);
    if (!firstHash.ok()) co_return firstHash.error();
    c.transcript = handshakeMessage(kMessageHash, *firstHash);
    append(c.transcript, retryMessage);
    Bytes secondHello = buildClientHello(retry, hello);
    append(c.transcript, secondHello);
    uint8_t ccs = 1;
    if (Status s = c.writeRecord(kChangeCipherSpec, &ccs, 1, 0x0303); !s.ok()) co_return s.error();
    sentCcs = true;
    if (Status s = c.writeRecord(kHandshake, secondHello.data(), secondHello.size(), 0x0303);
        !s.ok()) {
      co_return s.error();
    }
    message = co_await c.expectMessage(kServerHello);
    if (!message.ok()) co_return message.error();
    sh = parseServerHello(*message);
    if (!sh.ok()) co_return sh.error();
    if (std::equal(sh->random.begin(), sh->random.end(), kRetryRandom)) {
      co_return Error("tls: server sent two HelloRetryRequest messages");
    }
  }

  uint16_t version = sh->version;
  if (const Bytes* versions = sh->extension(kExtSupportedVersions)) {
    if (versions->size() != 2) co_return Error("tls: malformed ServerHello");
    version = static_cast<uint16_t>((*versions)[0] << 8 | (*versions)[1]);
    if (version != kVersionTls13 || !description.offersTls13()) {
      co_return Error(
          fmt::format("tls: server selected unsupported protocol version {:x}", version));
    }
  } else if (version != kVersionTls12 || retrySuite) {
    co_return Error(fmt::format("tls: server selected unsupported protocol version {:x}", version));
  } else if (description.offersTls13() &&
             std::equal(sh->random.end() - 8, sh->random.end(), kDowngradeTls12)) {
    co_return Error("tls: downgrade attempt detected, possibly due to a MitM attack");
  }
  if (!offered(description.cipherSuites, sh->suite)) {
    co_return Error("tls: server chose an unconfigured cipher suite");
  }
  const SuiteInfo* suite = suiteInfo(sh->suite);
  if (!suite) {
    // Offered to look like a browser, but not one we run.
    co_return Error(
        fmt::format("tls: server chose cipher suite {:#06x}, which we cannot run", sh->suite));
  }
  bool tls13 = version == kVersionTls13;
  if (suite->tls13 != tls13) {
    co_return Error(
        fmt::format("tls: server chose cipher suite {:#06x}, which is not a TLS {} suite",
                    sh->suite, tls13 ? "1.3" : "1.2"));
  }
  Result<Negotiated> negotiated = Error("");
  if (tls13) {
    if (sh->sessionId != hello.sessionId || sh->compression != 0 ||
        (retrySuite && retrySuite != suite)) {
      co_return Error("tls: malformed ServerHello");
    }
    c.tls13 = true;
    negotiated = co_await handshake13(c, config, *sh, *suite, keys, sentCcs);
  } else {
    c.middleboxCcs = false;
    negotiated = co_await handshake12(c, config, *sh, *suite, hello, keys);
  }
  if (!negotiated.ok()) co_return negotiated.error();
  negotiated->version = version;
  negotiated->suite = sh->suite;
  co_return negotiated;
}

}  // namespace

struct ClientHandshake::State {
  Config config;
  Connection::Impl impl;
  std::optional<Task<Result<Negotiated>>> task;  // last: its frame refers to the members above
};

ClientHandshake::ClientHandshake(Config config, RandomSource random)
    : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->impl.random = std::move(random);
  state_->task.emplace(runHandshake(state_->impl, state_->config, state_->impl.random));
  state_->task->start();
}

ClientHandshake::~ClientHandshake() = default;

Bytes ClientHandshake::takeOutput() { return std::exchange(state_->impl.outbox, {}); }

bool ClientHandshake::wantsInput() const { return state_->task && !state_->task->done(); }

void ClientHandshake::feed(const uint8_t* data, size_t length) {
  if (!wantsInput()) return;
  state_->impl.feed(data, length);
  std::exchange(state_->impl.waiting, {}).resume();
}

Result<std::unique_ptr<Connection>> ClientHandshake::finish() {
  if (!wantsInput() && !state_->task) return Error("tls: handshake already finished");
  if (wantsInput()) return Error("tls: handshake not finished");
  Result<Negotiated> negotiated = std::move(state_->task->result());
  state_->task.reset();
  if (!negotiated.ok()) return negotiated.error();
  std::unique_ptr<Connection> connection(
      new Connection(std::make_unique<Connection::Impl>(std::move(state_->impl))));
  connection->version_ = negotiated->version;
  connection->suite_ = negotiated->suite;
  connection->group_ = negotiated->group;
  connection->alpn_ = std::move(negotiated->alpn);
  return connection;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::handshake(std::unique_ptr<Stream> stream,
                                                          const Config& config,
                                                          const RandomSource& random) {
  ClientHandshake pending(config, random);
  while (true) {
    Bytes out = pending.takeOutput();
    if (!out.empty()) {
      if (Status s = stream->writeAll(out.data(), out.size()); !s.ok()) return s.error();
    }
    if (!pending.wantsInput()) break;
    uint8_t buffer[16384];
    auto n = stream->readSome(buffer, sizeof buffer);
    if (!n.ok()) return n.error();
    pending.feed(buffer, *n);
  }
  auto connection = pending.finish();
  if (connection.ok()) (*connection)->stream_ = std::move(stream);
  return connection;
}

void Connection::feed(const uint8_t* data, size_t length) { impl_->feed(data, length); }

Result<std::optional<size_t>> Connection::readBuffered(uint8_t* buffer, size_t length) {
  Impl& c = *impl_;
  if (c.failure) return *c.failure;
  size_t total = 0;
  while (total < length) {
    if (c.applicationPos < c.application.size()) {
      size_t n = std::min(length - total, c.application.size() - c.applicationPos);
      std::memcpy(buffer + total, c.application.data() + c.applicationPos, n);
      c.applicationPos += n;
      total += n;
      continue;
    }
    if (c.failure || c.peerClosed) break;
    auto record = c.nextRecord();
    if (!record.ok()) {
      c.failure = record.error();
      break;
    }
    if (!*record) {
      if (c.inputEnded) c.failure = Error("tls: connection closed by the server");
      break;
    }
    auto& [type, payload] = **record;
    if (type == kApplicationData) {
      c.application = std::move(payload);
      c.applicationPos = 0;
    } else if (type == kAlert) {
      Status s = c.alertError(payload);
      if (!c.peerClosed) c.failure = s.error();
    } else if (type == kHandshake && c.tls13) {
      if (Status s = c.postHandshake(payload); !s.ok()) c.failure = s.error();
    } else if (type == kHandshake && payload.size() == 4 && payload[0] == kHelloRequest) {
      // Renegotiation is not supported; a hello request is simply ignored.
    } else {
      c.failure = Error("tls: unexpected record after the handshake");
    }
  }
  // Data read before a failure or the end is handed out first; the next read reports them.
  if (total > 0) return std::optional<size_t>(total);
  if (c.failure) return *c.failure;
  if (c.peerClosed) return std::optional<size_t>(0);
  return std::optional<size_t>();
}

Status Connection::seal(std::string_view data) {
  Impl& c = *impl_;
  if (c.failure) return *c.failure;
  Status s = c.writeRecord(kApplicationData, reinterpret_cast<const uint8_t*>(data.data()),
                           data.size(), 0x0303);
  if (!s.ok()) c.failure = s.error();
  return s;
}

Bytes Connection::takeOutput() { return std::exchange(impl_->outbox, {}); }

Status Connection::flush() {
  Bytes out = takeOutput();
  if (out.empty()) return {};
  Status s = stream_->writeAll(out.data(), out.size());
  if (!s.ok()) impl_->failure = s.error();
  return s;
}

Result<size_t> Connection::read(uint8_t* buffer, size_t length) {
  while (true) {
    auto n = readBuffered(buffer, length);
    // A key update read may have queued our answer.
    if (Status s = flush(); !s.ok()) return s.error();
    if (!n.ok()) return n.error();
    if (*n) return **n;
    uint8_t raw[16384];
    auto got = stream_->readSome(raw, sizeof raw);
    if (!got.ok()) {
      impl_->failure = got.error();
      return got.error();
    }
    feed(raw, *got);
  }
}

Status Connection::write(std::string_view data) {
  if (Status s = seal(data); !s.ok()) return s;
  return flush();
}

}  // namespace quillnet::tls
