/*
 * Tests the tunnel's building blocks one at a time, with no Device and no network. Fixed vectors
 * pin the hashes and X25519 to known results, while the AEAD, base64 and cookie tests do a round
 * trip with fresh random keys and then change one input to see it refused. The replay window and
 * the prefix parser are plain state and arithmetic, so their tests probe the exact edges.
 */
#include "engine/wireguard/crypto.h"

#include <gtest/gtest.h>

#include "engine/wireguard/device.h"
#include "engine/wireguard/noise.h"
#include "engine/wireguard/replay.h"

namespace quillnet::engine::wireguard {
namespace {

std::string hex(Bytes b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Takes two digits per byte, so "7707..." gives k[0] = 0x77 and k[1] = 0x07. The input must hold
// 64 hex digits; std::stoi throws on a pair that does not start with one.
Key keyFromHex(std::string_view h) {
  Key k{};
  for (size_t i = 0; i < 32; ++i) k[i] = uint8_t(std::stoi(std::string(h.substr(2 * i, 2)), 0, 16));
  return k;
}

// The result only points into s. A temporary such as text("abc") lives to the end of the full
// expression, so use the view there and do not store it.
Bytes text(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Figures from RFC 7748 and Python's hashlib/hmac with BLAKE2s.
TEST(WireGuardCrypto, KnownVectors) {
  EXPECT_EQ(hex(hash({text("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  Key k;
  k.fill('k');
  EXPECT_EQ(hex(hmac(k, text("data"))),
            "1b3b81abdc97a097da15fce4e261a1199ad81f9aa193a97a3eaeb4d770bbf6dd");
  EXPECT_EQ(hex(mac(k, text("data"))), "4369f34699c43fd4a50d2f291971554a");
  Key alice = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(publicKey(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = x25519(alice, publicKey(bob));
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point yields an all-zero secret, which is refused.
  auto zero = x25519(alice, Key{});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "invalid public key");
}

TEST(WireGuardCrypto, AeadRejectsTamperingAndWrongCounter) {
  Key k = generatePrivateKey();
  Aead aead(k);
  std::string plain = "packet";
  std::vector<uint8_t> sealed(plain.size() + kAeadTag), opened(plain.size());
  aead.seal(7, text(plain), {}, sealed.data());
  EXPECT_TRUE(aead.open(7, sealed, {}, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  // The counter is the nonce, so bytes sealed under 7 fail their tag when opened under 8.
  EXPECT_FALSE(aead.open(8, sealed, {}, opened.data()));
  sealed[0] ^= 1;
  EXPECT_FALSE(aead.open(7, sealed, {}, opened.data()));
}

TEST(WireGuardCrypto, KeysInBase64) {
  Key k = generatePrivateKey();
  auto back = parseKey(keyToBase64(k));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, k);
  // Covers wrong lengths, a run of letters without padding, and a character outside the base64
  // alphabet.
  for (const char* bad : {"", "abc", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                          "!AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}) {
    auto parsed = parseKey(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().message(), "invalid key");
  }
}

TEST(WireGuardCookie, OpensOnlyForTheMac1ItWasMadeFor) {
  Key cookieKey = generatePrivateKey();
  Mac mac1{}, other{}, cookie{};
  mac1[0] = 1;
  other[0] = 2;
  cookie.fill(9);
  auto reply = makeCookieReply(cookieKey, 42, mac1, cookie);
  auto opened = openCookieReply(cookieKey, mac1, reply);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, cookie);
  // The reply is bound to the mac1 of the message that caused it, so the right key alone does not
  // open it.
  auto wrong = openCookieReply(cookieKey, other, reply);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "invalid cookie reply");
}

TEST(WireGuardReplay, Window) {
  ReplayWindow w;
  EXPECT_FALSE(w.seen(0));
  w.mark(0);
  EXPECT_TRUE(w.seen(0));
  // Out of order inside the window is fine once.
  w.mark(10);
  EXPECT_FALSE(w.seen(5));
  w.mark(5);
  EXPECT_TRUE(w.seen(5));
  // Marking the older 5 must not disturb the bit of 10, the highest counter so far.
  EXPECT_TRUE(w.seen(10));
  // A big jump forgets the old bits and refuses everything below the window.
  uint64_t ahead = 10 + ReplayWindow::kWindow * 3;
  w.mark(ahead);
  EXPECT_TRUE(w.seen(ahead));
  // This counter was never marked; it counts as seen because it has just left the window. The next
  // one up is the oldest still accepted, so the window spans kWindow counters including the
  // highest.
  EXPECT_TRUE(w.seen(ahead - ReplayWindow::kWindow));
  EXPECT_FALSE(w.seen(ahead - ReplayWindow::kWindow + 1));
  EXPECT_FALSE(w.seen(ahead - 1));
  EXPECT_FALSE(w.seen(ahead + 1));
}

TEST(WireGuardPrefix, ParseAndMatch) {
  // The /15 rows turn on the second octet: 18 and 19 share their upper seven bits, 20 does not.
  // The /33 rows turn on the top bit of the third group, clear in 7fff and set in 8000. A prefix
  // without a slash matches one address.
  struct Case {
    const char* prefix;
    const char* address;
    bool match;
  } cases[] = {
      {"0.0.0.0/0", "198.18.0.1", true},
      {"::/0", "2001:db8::1", true},
      {"::/0", "198.18.0.1", false},
      {"198.18.0.0/15", "198.19.255.255", true},
      {"198.18.0.0/15", "198.20.0.1", false},
      {"198.18.0.7", "198.18.0.7", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
  };
  for (const auto& c : cases) {
    auto p = parsePrefix(c.prefix);
    ASSERT_TRUE(p.ok()) << c.prefix;
    EXPECT_EQ(p->contains(asio::ip::make_address(c.address)), c.match)
        << c.prefix << " " << c.address;
  }
  for (const char* bad : {"198.18.0.0/33", "::/129", "nonsense/8", "198.18.0.0/x", ""}) {
    auto p = parsePrefix(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().message(), fmt::format("invalid prefix: {}", bad));
  }
}

}  // namespace
}  // namespace quillnet::engine::wireguard
