#pragma once

// The Noise_IKpsk2 handshake of WireGuard, both roles, and the mac1/mac2/cookie stamps of the
// handshake messages. Pure functions over byte arrays: no I/O, no clock.

#include <array>
#include <cstdint>
#include <optional>

#include "common/error.h"
#include "engine/wireguard/crypto.h"

namespace quillnet::engine::wireguard {

enum MessageType : uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeader = 16;
using Timestamp = std::array<uint8_t, 12>;  // TAI64N

// This side's long-term key pair with the derived mac1 and cookie keys.
struct LocalIdentity {
  Key privateKey{}, publicKey{};
  Key mac1Key{}, cookieKey{};  // for messages sent to us
  static LocalIdentity from(const Key& privateKey);
};

// What the handshake needs of one peer. An all-zero pre-shared key is the same as none.
struct RemoteIdentity {
  Key publicKey{}, preSharedKey{};
  Key mac1Key{}, cookieKey{};  // for messages sent to this peer
  Key precomputed{};           // DH(our static, peer static)
  static Result<RemoteIdentity> from(const LocalIdentity& local, const Key& publicKey,
                                     const Key& preSharedKey);
};

// The session keys one completed handshake yields.
struct SessionKeys {
  Key send{}, receive{};
  uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
};

// The state an initiator keeps between sending an initiation and receiving its response.
struct InitiatorState {
  uint32_t localIndex = 0;
  Key chainingKey{}, hash{}, ephemeralPrivate{};
};

using InitiationMessage = std::array<uint8_t, kInitiationSize>;
using ResponseMessage = std::array<uint8_t, kResponseSize>;

// Writes an initiation (macs not yet stamped) and the state to finish it.
InitiationMessage createInitiation(const LocalIdentity& local, const RemoteIdentity& remote,
                                   uint32_t localIndex, const Timestamp& now,
                                   InitiatorState& state);
// Finishes the handshake from the peer's response. Errors: "invalid handshake response".
Result<SessionKeys> consumeResponse(const LocalIdentity& local, const RemoteIdentity& remote,
                                    const InitiatorState& state, Bytes message);

// Responder: what an initiation carries once its static key and timestamp are opened.
struct InitiationContents {
  Key remoteStatic{}, remoteEphemeral{};
  Timestamp timestamp{};
  uint32_t remoteIndex = 0;
  Key chainingKey{}, hash{};
};
// Opens an initiation (mac1 already checked). Errors: "invalid handshake initiation".
Result<InitiationContents> consumeInitiation(const LocalIdentity& local, Bytes message);
// Answers an opened initiation from a known peer.
Result<std::pair<ResponseMessage, SessionKeys>> createResponse(const LocalIdentity& local,
                                                               const RemoteIdentity& remote,
                                                               const InitiationContents& in,
                                                               uint32_t localIndex);

// mac1 over everything before it with the receiver's mac1 key, and mac2 with a cookie when one
// is fresh (zeros otherwise). Returns the mac1 written, which a cookie reply is bound to.
Mac stampMacs(std::span<uint8_t> message, const Key& mac1Key, const std::optional<Mac>& cookie);
bool checkMac1(Bytes message, const Key& mac1Key);

// A cookie reply for the handshake message whose mac1 was `mac1`.
Result<Mac> openCookieReply(const Key& cookieKey, const Mac& mac1, Bytes message);
std::array<uint8_t, kCookieReplySize> makeCookieReply(const Key& cookieKey, uint32_t receiverIndex,
                                                      const Mac& mac1, const Mac& cookie);

// TAI64N of the wall clock.
Timestamp tai64nNow();

// Little-endian fields of the wire format.
inline uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t readLe64(const uint8_t* p) {
  return uint64_t(readLe32(p)) | uint64_t(readLe32(p + 4)) << 32;
}
inline void writeLe64(uint8_t* p, uint64_t v) {
  writeLe32(p, uint32_t(v));
  writeLe32(p + 4, uint32_t(v >> 32));
}

}  // namespace quillnet::engine::wireguard
