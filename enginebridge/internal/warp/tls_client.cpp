#include "enginebridge/internal/warp/tls_client.h"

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
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/system_roots.h"

namespace quillnet::enginebridge::warp {
namespace {

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;

constexpr uint8_t kHelloRequest = 0;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kServerKeyExchange = 12;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kServerHelloDone = 14;
constexpr uint8_t kClientKeyExchange = 16;
constexpr uint8_t kFinished = 20;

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

Result<Bytes> sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) {
    return Error(opensslError("digest"));
  }
  return out;
}

// The TLS 1.2 PRF with SHA-256 (every suite we complete uses it).
Result<Bytes> prf(const Bytes& secret, std::string_view label, const Bytes& seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  if (!kdf) return Error(opensslError("prf unavailable"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return Error(opensslError("prf context"));
  Bytes fullSeed(label.begin(), label.end());
  fullSeed.insert(fullSeed.end(), seed.begin(), seed.end());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, fullSeed.data(), fullSeed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return Error(opensslError("prf"));
  return out;
}

enum class KeyExchange { Ecdhe, Dhe, Rsa };
enum class RecordCipher { Chacha20Poly1305, Aes128Gcm, Aes128CbcSha, Aes256CbcSha };

// What one TLS 1.2 suite needs of the handshake and the record layer.
struct SuiteInfo {
  uint16_t id;
  KeyExchange exchange;
  bool rsaCertificate;  // else an ECDSA one
  RecordCipher cipher;
};

// Every TLS 1.2 suite of the hello (TLS_AES_128_GCM_SHA256 is TLS 1.3 only).
constexpr SuiteInfo kSuites[] = {
    {kSuiteEcdheEcdsaChacha20, KeyExchange::Ecdhe, false, RecordCipher::Chacha20Poly1305},
    {kSuiteEcdheEcdsaAes128Gcm, KeyExchange::Ecdhe, false, RecordCipher::Aes128Gcm},
    {kSuiteEcdheEcdsaAes256CbcSha, KeyExchange::Ecdhe, false, RecordCipher::Aes256CbcSha},
    {kSuiteEcdheRsaAes128CbcSha, KeyExchange::Ecdhe, true, RecordCipher::Aes128CbcSha},
    {kSuiteDheRsaAes256CbcSha, KeyExchange::Dhe, true, RecordCipher::Aes256CbcSha},
    {kSuiteEcdheRsaAes128Gcm, KeyExchange::Ecdhe, true, RecordCipher::Aes128Gcm},
    {kSuiteRsaAes256CbcSha, KeyExchange::Rsa, true, RecordCipher::Aes256CbcSha},
};

const SuiteInfo* suiteInfo(uint16_t suite) {
  for (const SuiteInfo& info : kSuites) {
    if (info.id == suite) return &info;
  }
  return nullptr;
}

constexpr size_t kCbcBlock = 16;
constexpr size_t kSha1Length = 20;
// Below this a DHE group gives no real protection.
constexpr int kMinDhBits = 1024;

bool isCbc(RecordCipher c) {
  return c == RecordCipher::Aes128CbcSha || c == RecordCipher::Aes256CbcSha;
}

// Key material of one direction of the record layer.
struct DirectionKeys {
  RecordCipher cipher = RecordCipher::Aes128Gcm;
  Bytes macKey;  // HMAC-SHA1 key of the CBC suites
  Bytes key;
  Bytes iv;  // 4-byte salt for AES-GCM, 12-byte IV for ChaCha20-Poly1305; none for CBC
  uint64_t sequence = 0;
  bool active = false;
  bool chacha() const { return cipher == RecordCipher::Chacha20Poly1305; }
};

Bytes nonceFor(const DirectionKeys& keys, uint64_t sequence, const uint8_t* explicitPart) {
  Bytes nonce;
  if (keys.chacha()) {
    nonce = keys.iv;
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(sequence >> (56 - 8 * i));
  } else {
    nonce = keys.iv;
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

const EVP_CIPHER* evpCipher(RecordCipher cipher) {
  switch (cipher) {
    case RecordCipher::Chacha20Poly1305:
      return EVP_chacha20_poly1305();
    case RecordCipher::Aes128Gcm:
      return EVP_aes_128_gcm();
    case RecordCipher::Aes128CbcSha:
      return EVP_aes_128_cbc();
    case RecordCipher::Aes256CbcSha:
      return EVP_aes_256_cbc();
  }
  return nullptr;
}

const EVP_CIPHER* cipherFor(const DirectionKeys& keys) { return evpCipher(keys.cipher); }

// HMAC-SHA1 over the record's sequence number, header and plaintext.
Result<Bytes> recordMac(const DirectionKeys& keys, uint64_t sequence, uint8_t type,
                        const uint8_t* data, size_t length) {
  Bytes input = additionalData(sequence, type, length);
  input.insert(input.end(), data, data + length);
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!HMAC(EVP_sha1(), keys.macKey.data(), static_cast<int>(keys.macKey.size()), input.data(),
            input.size(), mac.data(), &n)) {
    return Error(opensslError("mac"));
  }
  mac.resize(n);
  return mac;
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
  plain.insert(plain.end(), mac->begin(), mac->end());
  size_t pad = kCbcBlock - 1 - plain.size() % kCbcBlock;
  plain.insert(plain.end(), pad + 1, static_cast<uint8_t>(pad));
  Bytes out(kCbcBlock);
  if (Status s = random(out.data(), out.size()); !s.ok()) return s.error();
  auto sealed = cbc(keys, true, out.data(), plain.data(), plain.size());
  if (!sealed.ok()) return sealed.error();
  out.insert(out.end(), sealed->begin(), sealed->end());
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

Result<Bytes> seal(DirectionKeys& keys, const RandomSource& random, uint8_t type,
                   const uint8_t* data, size_t length) {
  if (isCbc(keys.cipher)) return sealCbc(keys, random, type, data, length);
  uint64_t seq = keys.sequence++;
  uint8_t explicitPart[8];
  for (int i = 0; i < 8; ++i) explicitPart[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  Bytes nonce = nonceFor(keys, seq, explicitPart);
  Bytes ad = additionalData(seq, type, length);
  std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out;
  if (!keys.chacha()) out.assign(explicitPart, explicitPart + 8);
  size_t prefix = out.size();
  out.resize(prefix + length + 16);
  int n = 0;
  int total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipherFor(keys), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + prefix, &n, data, static_cast<int>(length)) != 1) {
    return Error(opensslError("encrypt"));
  }
  total = n;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + prefix + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + prefix + length) !=
          1) {
    return Error(opensslError("encrypt"));
  }
  return out;
}

Result<Bytes> open(DirectionKeys& keys, uint8_t type, const Bytes& record) {
  if (isCbc(keys.cipher)) return openCbc(keys, type, record);
  size_t overhead = keys.chacha() ? 16 : 24;
  if (record.size() < overhead) return Error("tls: bad record MAC");
  uint64_t seq = keys.sequence++;
  const uint8_t* body = record.data() + (keys.chacha() ? 0 : 8);
  size_t length = record.size() - overhead;
  Bytes nonce = nonceFor(keys, seq, record.data());
  Bytes ad = additionalData(seq, type, length);
  std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(length + 1);
  int n = 0;
  Bytes tag(body + length, body + length + 16);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipherFor(keys), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, body, static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) != 1) {
    ERR_clear_error();
    return Error("tls: bad record MAC");
  }
  out.resize(length);
  return out;
}

// Digest and padding of one offered signature algorithm; nullopt for one we did not offer.
struct SignatureScheme {
  const EVP_MD* md;
  bool rsa;
  bool pss;
};

std::optional<SignatureScheme> schemeFor(uint16_t alg) {
  switch (alg) {
    case 0x0403:
      return SignatureScheme{EVP_sha256(), false, false};
    case 0x0503:
      return SignatureScheme{EVP_sha384(), false, false};
    case 0x0603:
      return SignatureScheme{EVP_sha512(), false, false};
    case 0x0804:
      return SignatureScheme{EVP_sha256(), true, true};
    case 0x0805:
      return SignatureScheme{EVP_sha384(), true, true};
    case 0x0806:
      return SignatureScheme{EVP_sha512(), true, true};
    case 0x0401:
      return SignatureScheme{EVP_sha256(), true, false};
    case 0x0501:
      return SignatureScheme{EVP_sha384(), true, false};
    case 0x0601:
      return SignatureScheme{EVP_sha512(), true, false};
    case 0x0203:
      return SignatureScheme{EVP_sha1(), false, false};
    case 0x0201:
      return SignatureScheme{EVP_sha1(), true, false};
    default:
      return std::nullopt;
  }
}

Status verifySignature(EVP_PKEY* key, uint16_t alg, const Bytes& signedData, const Bytes& sig) {
  auto scheme = schemeFor(alg);
  if (!scheme)
    return Error(fmt::format("tls: server used unoffered signature algorithm {:#06x}", alg));
  bool keyIsRsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  if (scheme->rsa != keyIsRsa) return Error("tls: signature algorithm does not match the key");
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

Status verifyChain(const std::vector<std::unique_ptr<X509, X509Free>>& chain,
                   const TlsConfig& config) {
  std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
  if (!store) return Error(opensslError("certificate store"));
  if (config.systemRoots) {
    if (Status s = http::addSystemRoots(store.get()); !s.ok()) return s;
  }
  if (!config.extraCaFile.empty() &&
      X509_STORE_load_file(store.get(), config.extraCaFile.c_str()) != 1) {
    return Error(opensslError("load " + config.extraCaFile));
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

Result<PkeyPtr> generateKey(uint16_t group) {
  EVP_PKEY* key = group == kGroupX25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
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
    if (peerPoint.size() != 65 || peerPoint[0] != 4) return Error("tls: invalid server key share");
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

}  // namespace

struct TlsConnection::Impl {
  std::unique_ptr<Stream> stream;
  RandomSource random;   // explicit IVs of the CBC suites
  Bytes inbox;           // raw bytes read from the stream, not yet a whole record
  Bytes handshakeBytes;  // handshake payload not yet split into messages
  Bytes application;     // decrypted application data not yet handed out
  size_t applicationPos = 0;
  Bytes transcript;
  DirectionKeys readKeys;
  DirectionKeys writeKeys;
  DirectionKeys pendingReadKeys;
  bool expectChangeCipherSpec = false;
  bool peerClosed = false;
  std::optional<Error> failure;  // a failed connection stays failed

  Status writeRecord(uint8_t type, const uint8_t* data, size_t length, uint16_t version) {
    do {
      size_t chunk = std::min(length, kMaxPlaintext);
      Bytes payload;
      if (writeKeys.active) {
        auto sealed = seal(writeKeys, random, type, data, chunk);
        if (!sealed.ok()) return sealed.error();
        payload = std::move(*sealed);
      } else {
        payload.assign(data, data + chunk);
      }
      Bytes record{type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
      put16(record, payload.size());
      record.insert(record.end(), payload.begin(), payload.end());
      Status s = stream->writeAll(record.data(), record.size());
      if (!s.ok()) return s;
      data += chunk;
      length -= chunk;
    } while (length > 0);
    return {};
  }

  // Reads one whole record and opens it; returns the content type and plaintext.
  Result<std::pair<uint8_t, Bytes>> readRecord() {
    while (true) {
      if (inbox.size() >= 5) {
        if ((inbox[1] != 3) || (inbox[0] < 20 || inbox[0] > 23)) {
          return Error("tls: malformed record header");
        }
        size_t length = static_cast<size_t>(inbox[3] << 8 | inbox[4]);
        if (length > kMaxCiphertext) return Error("tls: oversized record received");
        if (inbox.size() >= 5 + length) {
          uint8_t type = inbox[0];
          Bytes payload(inbox.begin() + 5, inbox.begin() + 5 + static_cast<long>(length));
          inbox.erase(inbox.begin(), inbox.begin() + 5 + static_cast<long>(length));
          if (readKeys.active) {
            auto opened = open(readKeys, type, payload);
            if (!opened.ok()) return opened.error();
            payload = std::move(*opened);
          }
          if (payload.size() > kMaxPlaintext) return Error("tls: oversized record received");
          return std::make_pair(type, std::move(payload));
        }
      }
      uint8_t buffer[16384];
      auto n = stream->readSome(buffer, sizeof buffer);
      if (!n.ok()) return n.error();
      if (*n == 0) return Error("tls: connection closed by the server");
      inbox.insert(inbox.end(), buffer, buffer + *n);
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

  // The next handshake message (with its header, added to the transcript).
  Result<std::pair<uint8_t, Bytes>> readHandshake() {
    while (true) {
      if (handshakeBytes.size() >= 4) {
        size_t length = static_cast<size_t>(handshakeBytes[1] << 16 | handshakeBytes[2] << 8 |
                                            handshakeBytes[3]);
        if (length > kMaxHandshakeMessage) return Error("tls: oversized handshake message");
        if (handshakeBytes.size() >= 4 + length) {
          uint8_t type = handshakeBytes[0];
          auto end = handshakeBytes.begin() + 4 + static_cast<long>(length);
          Bytes body(handshakeBytes.begin() + 4, end);
          transcript.insert(transcript.end(), handshakeBytes.begin(), end);
          handshakeBytes.erase(handshakeBytes.begin(), end);
          return std::make_pair(type, std::move(body));
        }
      }
      auto record = readRecord();
      if (!record.ok()) return record.error();
      auto& [type, payload] = *record;
      if (type == kHandshake) {
        handshakeBytes.insert(handshakeBytes.end(), payload.begin(), payload.end());
      } else if (type == kChangeCipherSpec) {
        if (!expectChangeCipherSpec || !handshakeBytes.empty() || payload != Bytes{1}) {
          return Error("tls: unexpected ChangeCipherSpec");
        }
        expectChangeCipherSpec = false;
        readKeys = pendingReadKeys;
        readKeys.active = true;
      } else if (type == kAlert) {
        return alertError(payload).error();
      } else {
        return Error("tls: unexpected record during the handshake");
      }
    }
  }

  Result<Bytes> expectMessage(uint8_t wanted) {
    auto message = readHandshake();
    if (!message.ok()) return message.error();
    if (message->first != wanted) {
      return Error(fmt::format("tls: unexpected handshake message type {} (wanted {})",
                               message->first, wanted));
    }
    return std::move(message->second);
  }
};

TlsConnection::TlsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConnection::~TlsConnection() = default;

Result<std::unique_ptr<TlsConnection>> TlsConnection::handshake(std::unique_ptr<Stream> stream,
                                                                const TlsConfig& config,
                                                                const RandomSource& random) {
  auto impl = std::make_unique<Impl>();
  impl->stream = std::move(stream);
  impl->random = random;
  Impl& c = *impl;

  ClientHelloParams hello;
  hello.serverName = config.serverName;
  uint8_t grease[2];
  if (Status s = random(hello.random.data(), hello.random.size()); !s.ok()) return s.error();
  if (Status s = random(hello.sessionId.data(), hello.sessionId.size()); !s.ok()) {
    return s.error();
  }
  if (Status s = random(grease, sizeof grease); !s.ok()) return s.error();
  hello.greaseSuite = greaseValue(grease[0]);
  hello.greaseGroup = greaseValue(grease[1]);
  auto x25519 = generateKey(kGroupX25519);
  if (!x25519.ok()) return x25519.error();
  {
    auto pub = publicKeyBytes(x25519->get());
    if (!pub.ok()) return pub.error();
    if (pub->size() != 32) return Error("tls: bad X25519 key");
    std::copy(pub->begin(), pub->end(), hello.x25519Public.begin());
  }
  Bytes clientHello = buildClientHello(hello);
  c.transcript = clientHello;
  if (Status s = c.writeRecord(kHandshake, clientHello.data(), clientHello.size(), 0x0301);
      !s.ok()) {
    return s.error();
  }

  // ServerHello.
  auto serverHello = c.expectMessage(kServerHello);
  if (!serverHello.ok()) return serverHello.error();
  Reader sh(*serverHello);
  uint16_t version = 0;
  Bytes serverRandom;
  uint8_t sessionIdLength = 0;
  const uint8_t* ignored;
  uint16_t suite = 0;
  uint8_t compression = 0;
  if (!sh.u16(version) || !sh.bytes(32, serverRandom) || !sh.u8(sessionIdLength) ||
      sessionIdLength > 32 || !sh.bytes(sessionIdLength, ignored) || !sh.u16(suite) ||
      !sh.u8(compression)) {
    return Error("tls: malformed ServerHello");
  }
  if (version != 0x0303) {
    return Error(fmt::format("tls: server selected unsupported protocol version {:x}", version));
  }
  if (compression != 0) return Error("tls: server selected unsupported compression format");
  if (std::find(kOfferedSuites.begin(), kOfferedSuites.end(), suite) == kOfferedSuites.end()) {
    return Error("tls: server chose an unconfigured cipher suite");
  }
  const SuiteInfo* info = suiteInfo(suite);
  if (!info) {
    return Error(
        fmt::format("tls: server chose cipher suite {:#06x}, which is not a TLS 1.2 suite", suite));
  }
  bool ticketExpected = false;
  std::string alpn;
  if (!sh.empty()) {
    uint16_t extensionsLength = 0;
    const uint8_t* extensions;
    if (!sh.u16(extensionsLength) || !sh.bytes(extensionsLength, extensions) || !sh.empty()) {
      return Error("tls: malformed ServerHello");
    }
    Reader ex(extensions, extensionsLength);
    while (!ex.empty()) {
      uint16_t type = 0;
      uint16_t length = 0;
      const uint8_t* body;
      if (!ex.u16(type) || !ex.u16(length) || !ex.bytes(length, body)) {
        return Error("tls: malformed ServerHello");
      }
      if (type == 0x0023) {
        if (length != 0) return Error("tls: malformed ServerHello");
        ticketExpected = true;
      } else if (type == 0x0010) {
        Reader a(body, length);
        uint16_t listLength = 0;
        uint8_t nameLength = 0;
        const uint8_t* name;
        if (!a.u16(listLength) || !a.u8(nameLength) || !a.bytes(nameLength, name) || !a.empty() ||
            listLength != nameLength + 1u) {
          return Error("tls: malformed ALPN extension");
        }
        alpn.assign(reinterpret_cast<const char*>(name), nameLength);
        if (alpn != "http/1.1") return Error("tls: server selected unadvertised ALPN protocol");
      }
    }
  }

  // Certificate chain.
  auto certificate = c.expectMessage(kCertificate);
  if (!certificate.ok()) return certificate.error();
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  {
    Reader cr(*certificate);
    uint32_t listLength = 0;
    if (!cr.u24(listLength) || listLength != cr.remaining()) {
      return Error("tls: malformed Certificate message");
    }
    while (!cr.empty()) {
      uint32_t length = 0;
      const uint8_t* der;
      if (!cr.u24(length) || !cr.bytes(length, der)) {
        return Error("tls: malformed Certificate message");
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
  }
  if (chain.empty()) return Error("tls: server sent no certificate");
  if (Status s = verifyChain(chain, config); !s.ok()) return s.error();
  EVP_PKEY* serverKey = X509_get0_pubkey(chain[0].get());
  if (!serverKey) return Error(opensslError("server public key"));
  int keyType = EVP_PKEY_get_base_id(serverKey);
  if ((info->rsaCertificate && keyType != EVP_PKEY_RSA) ||
      (!info->rsaCertificate && keyType != EVP_PKEY_EC)) {
    return Error("tls: server certificate key does not match the cipher suite");
  }

  // ServerKeyExchange: the server's ECDHE or DHE share, signed with the certificate's key. The
  // RSA key exchange has none.
  uint16_t group = 0;
  Bytes serverPoint;
  Bytes dhP, dhG;
  if (info->exchange != KeyExchange::Rsa) {
    auto keyExchange = c.expectMessage(kServerKeyExchange);
    if (!keyExchange.ok()) return keyExchange.error();
    Reader kr(*keyExchange);
    bool good;
    if (info->exchange == KeyExchange::Ecdhe) {
      uint8_t curveType = 0;
      uint8_t pointLength = 0;
      good = kr.u8(curveType) && kr.u16(group) && kr.u8(pointLength) &&
             kr.bytes(pointLength, serverPoint);
      if (good && (curveType != 3 || (group != kGroupX25519 && group != kGroupP256))) {
        return Error("tls: server selected unsupported curve");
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
      return Error("tls: malformed ServerKeyExchange");
    }
    Bytes signedData(hello.random.begin(), hello.random.end());
    signedData.insert(signedData.end(), serverRandom.begin(), serverRandom.end());
    signedData.insert(signedData.end(), keyExchange->begin(),
                      keyExchange->begin() + static_cast<long>(paramsLength));
    if (Status s = verifySignature(serverKey, sigAlg, signedData, signature); !s.ok()) {
      return s.error();
    }
  }

  bool certificateRequested = false;
  while (true) {
    auto message = c.readHandshake();
    if (!message.ok()) return message.error();
    if (message->first == kCertificateRequest && !certificateRequested) {
      certificateRequested = true;
      continue;
    }
    if (message->first != kServerHelloDone || !message->second.empty()) {
      return Error(fmt::format("tls: unexpected handshake message type {} (wanted {})",
                               message->first, kServerHelloDone));
    }
    break;
  }

  // Our side: (empty) Certificate when asked, ClientKeyExchange, ChangeCipherSpec, Finished.
  Bytes cke;
  Bytes preMaster;
  if (info->exchange == KeyExchange::Ecdhe) {
    PkeyPtr ours;
    if (group == kGroupX25519) {
      ours = std::move(*x25519);
    } else {
      auto generated = generateKey(group);
      if (!generated.ok()) return generated.error();
      ours = std::move(*generated);
    }
    auto ourPoint = publicKeyBytes(ours.get());
    if (!ourPoint.ok()) return ourPoint.error();
    auto shared = sharedSecret(ours.get(), group, serverPoint);
    if (!shared.ok()) return shared.error();
    preMaster = std::move(*shared);
    cke.push_back(static_cast<uint8_t>(ourPoint->size()));
    cke.insert(cke.end(), ourPoint->begin(), ourPoint->end());
  } else {
    // Both send a value with a two-byte length: our DH public value or the encrypted secret.
    auto exchanged = info->exchange == KeyExchange::Dhe ? dheExchange(dhP, dhG, serverPoint)
                                                        : rsaExchange(serverKey, random);
    if (!exchanged.ok()) return exchanged.error();
    put16(cke, exchanged->first.size());
    cke.insert(cke.end(), exchanged->first.begin(), exchanged->first.end());
    preMaster = std::move(exchanged->second);
  }

  Bytes flight;
  if (certificateRequested) {
    Bytes empty = handshakeMessage(kCertificate, {0, 0, 0});
    flight.insert(flight.end(), empty.begin(), empty.end());
  }
  Bytes ckeMessage = handshakeMessage(kClientKeyExchange, cke);
  flight.insert(flight.end(), ckeMessage.begin(), ckeMessage.end());
  c.transcript.insert(c.transcript.end(), flight.begin(), flight.end());

  Bytes randoms(hello.random.begin(), hello.random.end());
  randoms.insert(randoms.end(), serverRandom.begin(), serverRandom.end());
  auto master = prf(preMaster, "master secret", randoms, 48);
  if (!master.ok()) return master.error();
  Bytes serverThenClient(serverRandom.begin(), serverRandom.end());
  serverThenClient.insert(serverThenClient.end(), hello.random.begin(), hello.random.end());
  // The key block: MAC keys (CBC suites), cipher keys, implicit IVs (AEAD suites), each
  // the client's first. The CBC suites' IVs travel in every record instead.
  size_t macLength = isCbc(info->cipher) ? kSha1Length : 0;
  size_t keyLength = static_cast<size_t>(EVP_CIPHER_get_key_length(evpCipher(info->cipher)));
  size_t ivLength = info->cipher == RecordCipher::Chacha20Poly1305 ? 12
                    : info->cipher == RecordCipher::Aes128Gcm      ? 4
                                                                   : 0;
  auto block =
      prf(*master, "key expansion", serverThenClient, 2 * (macLength + keyLength + ivLength));
  if (!block.ok()) return block.error();
  auto at = block->begin();
  auto take = [&at](size_t n) {
    Bytes b(at, at + static_cast<long>(n));
    at += static_cast<long>(n);
    return b;
  };
  c.writeKeys.cipher = c.pendingReadKeys.cipher = info->cipher;
  c.writeKeys.macKey = take(macLength);
  c.pendingReadKeys.macKey = take(macLength);
  c.writeKeys.key = take(keyLength);
  c.pendingReadKeys.key = take(keyLength);
  c.writeKeys.iv = take(ivLength);
  c.pendingReadKeys.iv = take(ivLength);

  if (Status s = c.writeRecord(kHandshake, flight.data(), flight.size(), 0x0303); !s.ok()) {
    return s.error();
  }
  uint8_t ccs = 1;
  if (Status s = c.writeRecord(kChangeCipherSpec, &ccs, 1, 0x0303); !s.ok()) return s.error();
  c.writeKeys.active = true;
  auto clientHash = sha256(c.transcript);
  if (!clientHash.ok()) return clientHash.error();
  auto clientVerify = prf(*master, "client finished", *clientHash, 12);
  if (!clientVerify.ok()) return clientVerify.error();
  Bytes finished = handshakeMessage(kFinished, *clientVerify);
  c.transcript.insert(c.transcript.end(), finished.begin(), finished.end());
  if (Status s = c.writeRecord(kHandshake, finished.data(), finished.size(), 0x0303); !s.ok()) {
    return s.error();
  }

  // Server: NewSessionTicket when announced, ChangeCipherSpec, Finished.
  c.expectChangeCipherSpec = true;
  if (ticketExpected) {
    auto ticket = c.expectMessage(kNewSessionTicket);
    if (!ticket.ok()) return ticket.error();
    Reader tr(*ticket);
    const uint8_t* lifetime;
    uint16_t ticketLength = 0;
    const uint8_t* ticketBytes;
    if (!tr.bytes(4, lifetime) || !tr.u16(ticketLength) || !tr.bytes(ticketLength, ticketBytes) ||
        !tr.empty()) {
      return Error("tls: malformed NewSessionTicket");
    }
  }
  auto serverHash = sha256(c.transcript);
  if (!serverHash.ok()) return serverHash.error();
  auto serverFinished = c.expectMessage(kFinished);
  if (!serverFinished.ok()) return serverFinished.error();
  if (!c.readKeys.active) return Error("tls: server finished before ChangeCipherSpec");
  auto expected = prf(*master, "server finished", *serverHash, 12);
  if (!expected.ok()) return expected.error();
  if (*serverFinished != *expected) return Error("tls: server's Finished message was incorrect");
  if (!c.handshakeBytes.empty()) return Error("tls: unexpected data after the handshake");

  std::unique_ptr<TlsConnection> connection(new TlsConnection(std::move(impl)));
  connection->suite_ = suite;
  connection->group_ = group;
  connection->alpn_ = alpn;
  return connection;
}

Result<size_t> TlsConnection::read(uint8_t* buffer, size_t length) {
  Impl& c = *impl_;
  if (c.failure) return *c.failure;
  while (c.applicationPos == c.application.size()) {
    if (c.peerClosed) return size_t{0};
    auto record = c.readRecord();
    if (!record.ok()) {
      c.failure = record.error();
      return record.error();
    }
    auto& [type, payload] = *record;
    if (type == kApplicationData) {
      c.application = std::move(payload);
      c.applicationPos = 0;
    } else if (type == kAlert) {
      Status s = c.alertError(payload);
      if (c.peerClosed) return size_t{0};
      c.failure = s.error();
      return s.error();
    } else if (type == kHandshake && payload.size() == 4 && payload[0] == kHelloRequest) {
      continue;  // renegotiation is not supported; a hello request is simply ignored
    } else {
      c.failure = Error("tls: unexpected record after the handshake");
      return *c.failure;
    }
  }
  size_t n = std::min(length, c.application.size() - c.applicationPos);
  std::memcpy(buffer, c.application.data() + c.applicationPos, n);
  c.applicationPos += n;
  return n;
}

Status TlsConnection::write(std::string_view data) {
  Impl& c = *impl_;
  if (c.failure) return *c.failure;
  Status s = c.writeRecord(kApplicationData, reinterpret_cast<const uint8_t*>(data.data()),
                           data.size(), 0x0303);
  if (!s.ok()) c.failure = s.error();
  return s;
}

}  // namespace quillnet::enginebridge::warp
