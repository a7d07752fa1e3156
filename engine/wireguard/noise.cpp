/*
 * Builds and opens the messages of the WireGuard handshake and derives the session keys. Both
 * roles start from the same constants and fold the same public keys, DH results and ciphertexts,
 * in the same order, into a chaining key and a transcript hash; one step out of order makes the
 * next aeadOpen fail. An initiator runs createInitiation, keeps its InitiatorState and ends in
 * consumeResponse, while a responder passes the result of consumeInitiation to createResponse.
 * Created messages leave their last 32 bytes zero for stampMacs, which must run last because its
 * macs cover everything before them.
 */
#include "engine/wireguard/noise.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

namespace quillnet::engine::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

struct Initial {
  Key chainingKey, hash;
};

// Both values depend only on constants, so they are computed on first use and shared by all
// handshakes; callers copy them before mixing.
const Initial& initial() {
  static const Initial value = [] {
    Initial v;
    v.chainingKey = hash({text(kConstruction)});
    v.hash = hash({v.chainingKey, text(kIdentifier)});
    return v;
  }();
  return value;
}

// The old hash is an input to the new one, so the result depends on every earlier field and on
// their order.
void mixHash(Key& h, Bytes data) { h = hash({h, data}); }

// Mixes a DH result into the chaining key; the returned key encrypts the next field.
Result<Key> mixDh(Key& chainingKey, const Key& priv, const Key& pub) {
  auto shared = x25519(priv, pub);
  if (!shared.ok()) return shared.error();
  Key k;
  kdf(chainingKey, *shared, &chainingKey, &k);
  return k;
}

}  // namespace

LocalIdentity LocalIdentity::from(const Key& privateKey) {
  LocalIdentity id;
  id.privateKey = privateKey;
  id.publicKey = wireguard::publicKey(privateKey);
  // RemoteIdentity::from hashes the same label and public key for its peer, so sender and receiver
  // reach the same key without exchanging it.
  id.mac1Key = hash({text(kLabelMac1), id.publicKey});
  id.cookieKey = hash({text(kLabelCookie), id.publicKey});
  return id;
}

Result<RemoteIdentity> RemoteIdentity::from(const LocalIdentity& local, const Key& publicKey,
                                            const Key& preSharedKey) {
  RemoteIdentity id;
  id.publicKey = publicKey;
  id.preSharedKey = preSharedKey;
  id.mac1Key = hash({text(kLabelMac1), publicKey});
  id.cookieKey = hash({text(kLabelCookie), publicKey});
  // This DH depends only on the two long-term keys, so it is done once here and reused by each
  // createInitiation. A public key that x25519 rejects stops here, before a handshake can use it.
  auto shared = x25519(local.privateKey, publicKey);
  if (!shared.ok()) return Error("invalid peer public key");
  id.precomputed = *shared;
  return id;
}

InitiationMessage createInitiation(const LocalIdentity& local, const RemoteIdentity& remote,
                                   uint32_t localIndex, const Timestamp& now,
                                   InitiatorState& state) {
  // Layout: type at 0, index at 4, ephemeral at 8, sealed static key at 40 (32 + 16 tag), sealed
  // timestamp at 88 (12 + 16 tag), macs at 116 to 147. Bytes 1 to 3 stay zero.
  InitiationMessage msg{};
  msg[0] = kInitiation;
  writeLe32(&msg[4], localIndex);
  state.localIndex = localIndex;
  state.chainingKey = initial().chainingKey;
  state.hash = initial().hash;
  mixHash(state.hash, remote.publicKey);

  state.ephemeralPrivate = generatePrivateKey();
  Key ephemeral = publicKey(state.ephemeralPrivate);
  std::memcpy(&msg[8], ephemeral.data(), 32);
  kdf(state.chainingKey, ephemeral, &state.chainingKey);
  mixHash(state.hash, ephemeral);

  // The peer's key was checked when the identity was made, so these DHs cannot fail; a fresh
  // ephemeral is never low-order either.
  Key k = *mixDh(state.chainingKey, state.ephemeralPrivate, remote.publicKey);
  // Counter 0 is enough because each derived key seals a single field. The hash is the associated
  // data as it stands before this ciphertext, so mixing comes after sealing, and after opening on
  // the other side.
  aeadSeal(k, 0, local.publicKey, state.hash, &msg[40]);
  mixHash(state.hash, Bytes(&msg[40], 48));

  Key k2;
  kdf(state.chainingKey, remote.precomputed, &state.chainingKey, &k2);
  aeadSeal(k2, 0, now, state.hash, &msg[88]);
  mixHash(state.hash, Bytes(&msg[88], 28));
  return msg;
}

Result<SessionKeys> consumeResponse(const LocalIdentity& local, const RemoteIdentity& remote,
                                    const InitiatorState& state, Bytes message) {
  const Error invalid("invalid handshake response");
  if (message.size() != kResponseSize || message[0] != kResponse) return invalid;
  if (readLe32(&message[8]) != state.localIndex) return invalid;
  // Works on copies, so a response that fails to open leaves the pending state intact for a later
  // one.
  Key chainingKey = state.chainingKey, h = state.hash;
  Key ephemeral;
  std::memcpy(ephemeral.data(), &message[12], 32);
  kdf(chainingKey, ephemeral, &chainingKey);
  mixHash(h, ephemeral);
  // Only the effect on the chaining key matters here; no field is encrypted under the keys these
  // two calls return.
  if (!mixDh(chainingKey, state.ephemeralPrivate, ephemeral).ok()) return invalid;
  if (!mixDh(chainingKey, local.privateKey, ephemeral).ok()) return invalid;
  Key tau, k;
  kdf(chainingKey, remote.preSharedKey, &chainingKey, &tau, &k);
  mixHash(h, tau);
  // The sealed payload is empty, so the 16 bytes at 44 are just the tag and this buffer only
  // supplies a valid pointer.
  uint8_t nothing[1];
  if (!aeadOpen(k, 0, Bytes(&message[44], 16), h, nothing)) return invalid;
  SessionKeys keys;
  // The first output is the initiator's sending key; createResponse takes the same two outputs in
  // swapped order.
  kdf(chainingKey, {}, &keys.send, &keys.receive);
  keys.localIndex = state.localIndex;
  keys.remoteIndex = readLe32(&message[4]);
  keys.initiator = true;
  return keys;
}

Result<InitiationContents> consumeInitiation(const LocalIdentity& local, Bytes message) {
  const Error invalid("invalid handshake initiation");
  if (message.size() != kInitiationSize || message[0] != kInitiation) return invalid;
  InitiationContents in;
  in.remoteIndex = readLe32(&message[4]);
  in.chainingKey = initial().chainingKey;
  in.hash = initial().hash;
  mixHash(in.hash, local.publicKey);
  std::memcpy(in.remoteEphemeral.data(), &message[8], 32);
  kdf(in.chainingKey, in.remoteEphemeral, &in.chainingKey);
  mixHash(in.hash, in.remoteEphemeral);
  auto k = mixDh(in.chainingKey, local.privateKey, in.remoteEphemeral);
  if (!k.ok()) return invalid;
  if (!aeadOpen(*k, 0, Bytes(&message[40], 48), in.hash, in.remoteStatic.data())) return invalid;
  mixHash(in.hash, Bytes(&message[40], 48));
  // The sender's static key is known only now, so this DH is computed here. It equals the
  // initiator's precomputed value, which is what ties the timestamp to the owner of that static
  // key.
  auto k2 = mixDh(in.chainingKey, local.privateKey, in.remoteStatic);
  if (!k2.ok()) return invalid;
  if (!aeadOpen(*k2, 0, Bytes(&message[88], 28), in.hash, in.timestamp.data())) return invalid;
  mixHash(in.hash, Bytes(&message[88], 28));
  return in;
}

Result<std::pair<ResponseMessage, SessionKeys>> createResponse(const LocalIdentity&,
                                                               const RemoteIdentity& remote,
                                                               const InitiationContents& in,
                                                               uint32_t localIndex) {
  ResponseMessage msg{};
  msg[0] = kResponse;
  writeLe32(&msg[4], localIndex);
  writeLe32(&msg[8], in.remoteIndex);
  Key chainingKey = in.chainingKey, h = in.hash;
  Key ephemeralPrivate = generatePrivateKey();
  Key ephemeral = publicKey(ephemeralPrivate);
  std::memcpy(&msg[12], ephemeral.data(), 32);
  kdf(chainingKey, ephemeral, &chainingKey);
  mixHash(h, ephemeral);
  // The same two DHs as in consumeResponse, seen from the other side: ephemeral with ephemeral,
  // then this ephemeral with the initiator's static key. Their order must match there.
  if (!mixDh(chainingKey, ephemeralPrivate, in.remoteEphemeral).ok() ||
      !mixDh(chainingKey, ephemeralPrivate, remote.publicKey).ok()) {
    return Error("invalid handshake initiation");
  }
  Key tau, k;
  kdf(chainingKey, remote.preSharedKey, &chainingKey, &tau, &k);
  mixHash(h, tau);
  aeadSeal(k, 0, {}, h, &msg[44]);
  SessionKeys keys;
  kdf(chainingKey, {}, &keys.receive, &keys.send);
  keys.localIndex = localIndex;
  keys.remoteIndex = in.remoteIndex;
  keys.initiator = false;
  return std::make_pair(msg, keys);
}

// Needs at least 32 bytes. For a 148-byte initiation mac1 lands at 116 and mac2 at 132; mac2 also
// covers mac1, so mac1 is written first.
Mac stampMacs(std::span<uint8_t> message, const Key& mac1Key, const std::optional<Mac>& cookie) {
  size_t mac1At = message.size() - 32, mac2At = message.size() - 16;
  Mac mac1 = mac(mac1Key, Bytes(message.data(), mac1At));
  std::memcpy(&message[mac1At], mac1.data(), 16);
  if (cookie) {
    Mac mac2 = mac(*cookie, Bytes(message.data(), mac2At));
    std::memcpy(&message[mac2At], mac2.data(), 16);
  } else {
    std::memset(&message[mac2At], 0, 16);
  }
  return mac1;
}

bool checkMac1(Bytes message, const Key& mac1Key) {
  // Keeps the subtraction below from wrapping around on short input.
  if (message.size() < 32) return false;
  size_t mac1At = message.size() - 32;
  Mac expected = mac(mac1Key, Bytes(message.data(), mac1At));
  // Compares in constant time, so timing does not show how many bytes matched.
  return CRYPTO_memcmp(expected.data(), &message[mac1At], 16) == 0;
}

Result<Mac> openCookieReply(const Key& cookieKey, const Mac& mac1, Bytes message) {
  if (message.size() != kCookieReplySize || message[0] != kCookieReply) {
    return Error("invalid cookie reply");
  }
  Mac cookie{};
  // With mac1 as associated data, the reply opens only against the message it answers. The nonce
  // is at 8 to 31, the sealed cookie at 32 to 63 (16 + 16 tag). The receiver index at 4 is not
  // looked at here.
  if (!xaeadOpen(cookieKey, Bytes(&message[8], 24), Bytes(&message[32], 32), mac1, cookie.data())) {
    return Error("invalid cookie reply");
  }
  return cookie;
}

std::array<uint8_t, kCookieReplySize> makeCookieReply(const Key& cookieKey, uint32_t receiverIndex,
                                                      const Mac& mac1, const Mac& cookie) {
  std::array<uint8_t, kCookieReplySize> msg{};
  msg[0] = kCookieReply;
  writeLe32(&msg[4], receiverIndex);
  randomBytes(&msg[8], 24);
  xaeadSeal(cookieKey, Bytes(&msg[8], 24), cookie, mac1, &msg[32]);
  return msg;
}

Timestamp tai64nNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  uint64_t label = 0x400000000000000aULL + uint64_t(secs.count());
  Timestamp t{};
  // Big-endian, so comparing the bytes in order compares the times. One second after the epoch
  // gives the label 0x400000000000000b, stored as 40, six zero bytes, then 0b.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(uint32_t(nanos) >> (24 - 8 * i));
  return t;
}

}  // namespace quillnet::engine::wireguard
