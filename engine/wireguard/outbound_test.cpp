/*
 * Checks how JSON becomes TunnelSettings, without opening a tunnel or a socket. The tests build
 * documents around two keys made at start-up, pass them to readTunnelSettings and compare the
 * parsed fields or the exact error text. The successful cases cover both peer layouts and the
 * inheritance of reserved bytes. The failing ones pin down the wording and the peer prefix of
 * messages, and so also depend on the order in which the reader makes its checks.
 */
#include "engine/wireguard/outbound.h"

#include <gtest/gtest.h>

namespace quillnet::engine::wireguard {
namespace {

// Generated on each run, so the documents hold well-formed keys without a fixed private key in the
// source.
const std::string kKey = keyToBase64(generatePrivateKey());
// Comes from a second private key, so it is not the public half of kKey.
const std::string kPeer = keyToBase64(publicKey(generatePrivateKey()));

TEST(WireGuardSettings, ReadsPeersAndTheSinglePeerForm) {
  // The single-peer members at the top level stand beside a filled "peers" and must have no
  // effect. Members the reader does not look up, such as "tls_fragment", must not cause an error
  // either.
  auto json = nlohmann::json::parse(R"({"type": "wireguard", "tag": "warp", "detour": "primary",
    "tls_fragment": {}, "local_address": ["172.16.0.2/32", "2606:4700::2/128"],
    "private_key": ")" + kKey + R"(", "server": "", "server_port": 0, "peer_public_key": "",
    "mtu": 1280, "peers": [{"server": "198.18.0.2", "server_port": 2408, "public_key": ")" +
                                    kPeer + R"(",
      "pre_shared_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
      "allowed_ips": ["0.0.0.0/0", "::/0"]}]})");
  auto s = readTunnelSettings(json);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->localAddresses.size(), 2u);
  // The order of the document is kept, so index 1 is the IPv6 prefix.
  EXPECT_EQ(s->localAddresses[1].str(), "2606:4700::2/128");
  EXPECT_EQ(s->device.mtu, 1280u);
  ASSERT_EQ(s->device.peers.size(), 1u);
  EXPECT_EQ(s->device.peers[0].endpoint.str(), "198.18.0.2:2408");
  EXPECT_EQ(keyToBase64(s->device.peers[0].publicKey), kPeer);
  EXPECT_EQ(s->device.peers[0].preSharedKey, Key{});  // the all-zero key is the same as none
  EXPECT_EQ(s->device.peers[0].allowedIps.size(), 2u);

  // There is no "peers" here, so the outbound object itself is the peer. "local_address" is a lone
  // string, which the reader takes as a list of one.
  auto legacy = nlohmann::json::parse(R"({"local_address": "172.16.0.2/32", "private_key": ")" +
                                      kKey + R"(", "server": "[2001:db8::1]", "server_port": 51820,
    "peer_public_key": ")" + kPeer + R"("})");
  auto l = readTunnelSettings(legacy);
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(l->device.peers.size(), 1u);
  // The reader strips the brackets from the host, so those seen here are put back by str().
  EXPECT_EQ(l->device.peers[0].endpoint.str(), "[2001:db8::1]:51820");
  // The document has no "mtu"; this is the default of DeviceConfig.
  EXPECT_EQ(l->device.mtu, 1420u);
  EXPECT_EQ(l->device.peers[0].allowedIps.size(), 2u);  // everything
}

// "reserved" on the outbound is every peer's unless the peer has its own; numbers or base64.
TEST(WireGuardSettings, ReservedBytesPerPeer) {
  // The members come without their braces, so that a test can append others to the same object.
  const std::string peer =
      R"("server": "198.18.0.2", "server_port": 2408, "public_key": ")" + kPeer + R"(")";
  auto s = readTunnelSettings(
      nlohmann::json::parse(R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey +
                            R"(", "reserved": [9, 8, 255], "peers": [{)" + peer +
                            R"(, "reserved": "AQID"}, {)" + peer + "}]}"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->device.peers.size(), 2u);
  // The first peer's own bytes win over the outbound's [9, 8, 255]; the second has none and
  // inherits them. 255 is also the largest value accepted.
  EXPECT_EQ(s->device.peers[0].reserved, (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(s->device.peers[1].reserved, (std::array<uint8_t, 3>{9, 8, 255}));
  auto legacy = readTunnelSettings(nlohmann::json::parse(
      R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey + R"(", "server": "h",
      "server_port": 1, "peer_public_key": ")" +
      kPeer + R"(", "reserved": [0, 0, 0]})"));
  ASSERT_TRUE(legacy.ok()) << legacy.error().message();
  EXPECT_EQ(legacy->device.peers[0].reserved, (std::array<uint8_t, 3>{}));
}

TEST(WireGuardSettings, Errors) {
  const std::string peer =
      R"("server": "198.18.0.2", "server_port": 2408, "public_key": ")" + kPeer + R"(")";
  // An error inside "peers" is expected with the prefix "peers[0]: ", while one of the outbound or
  // of the single-peer form has none. The case with port 70000 also lacks "public_key": the port
  // is reported because readPeer checks it first, so reordering those checks would change the
  // expected text.
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"private_key": ")" + kKey + R"(", "peers": [{)" + peer + "}]}", "missing local_address"},
      {R"({"local_address": "nope", "private_key": ")" + kKey + R"(", "peers": [{)" + peer + "}]}",
       "local_address: invalid prefix: nope"},
      {R"({"local_address": "172.16.0.2/32", "private_key": "short", "peers": [{)" + peer + "}]}",
       "private_key: invalid key"},
      {R"({"local_address": "172.16.0.2/32", "peers": [{)" + peer + "}]}", "missing private_key"},
      {R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey +
           R"(", "peers": [{"server": "198.18.0.2", "server_port": 70000}]})",
       "peers[0]: server_port: value out of range"},
      {R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey +
           R"(", "peers": [{"server": "198.18.0.2", "server_port": 1}]})",
       "peers[0]: missing public_key"},
      {R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey + R"(", "peers": [{)" +
           peer + R"(, "allowed_ips": ["0.0.0.0/40"]}]})",
       "peers[0]: allowed_ips: invalid prefix: 0.0.0.0/40"},
      {R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey + R"(", "server": ""})",
       "missing server"},
      {R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey +
           R"(", "mtu": 100, "peers": [{)" + peer + "}]}",
       "mtu: value out of range"},
      {R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey +
           R"(", "reserved": [1, 2], "peers": [{)" + peer + "}]}",
       "reserved: expected three bytes"},
      {R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey +
           R"(", "reserved": [1, 2, 256], "peers": [{)" + peer + "}]}",
       "reserved: value out of range"},
      {R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey +
           R"(", "reserved": [1, -2, 3], "peers": [{)" + peer + "}]}",
       "reserved: value out of range"},
      {R"({"local_address": "172.16.0.2/32", "private_key": ")" + kKey + R"(", "peers": [{)" +
           peer + R"(, "reserved": "AQIDBA=="}]})",
       "peers[0]: reserved: expected three bytes"},
  };
  for (const auto& c : cases) {
    auto s = readTunnelSettings(nlohmann::json::parse(c.json));
    // Stops the test here if a document is accepted, since the next line needs a result that holds
    // an error. The JSON is printed because all cases share these two assertions.
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_EQ(s.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace quillnet::engine::wireguard
