// Proxy outbounds without a server: what a document may ask for and how it is refused, and the
// hand-written SHAKE128 against OpenSSL's. Traffic against real servers is in
// tests/integration/proxy_test.cpp.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "engine/instance.h"
#include "engine/options.h"
#include "engine/proto/vmess_kdf.h"

namespace quillnet::engine {
namespace {

using json = nlohmann::json;

Result<std::unique_ptr<Instance>> build(const std::string& outbound) {
  auto options = readOptions(R"({"outbounds": [)" + outbound + "]}");
  if (!options.ok()) return options.error();
  return Instance::create(std::move(*options), nullptr);
}

// Dials TCP and UDP through outbound "p" on the instance's own loop.
std::string dialError(Instance& instance) {
  if (auto status = instance.start(); !status.ok()) return status.error().message();
  auto done = asio::co_spawn(
      instance.context().io,
      [](Outbound* out) -> awaitable<std::string> {
        const Destination to{"127.0.0.1", 1};
        auto tcp = co_await out->dialTcp(to);
        auto udp = co_await out->listenPacket(to);
        std::string error = tcp.ok() ? "connected" : tcp.error().message();
        if (!udp.ok() && udp.error().message() != error)
          error += " / udp: " + udp.error().message();
        co_return error;
      }(instance.outbound("p")),
      asio::use_future);
  return done.get();
}

struct Case {
  const char* name;
  std::string outbound;
  std::string error;
};

const std::string kVmess =
    R"("type": "vmess", "tag": "p", "server": "127.0.0.1", "server_port": 1,
       "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811")";
const std::string kSs =
    R"("type": "shadowsocks", "tag": "p", "server": "127.0.0.1", "server_port": 1,
       "password": "pw")";

class Refused : public ::testing::TestWithParam<Case> {};

// A feature we do not carry or a malformed field makes only that server unusable: the instance
// builds, and the outbound refuses every dial, TCP and UDP, naming the feature or the place.
TEST_P(Refused, EveryDialNamingTheCause) {
  auto instance = build(GetParam().outbound);
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  EXPECT_EQ(dialError(**instance), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Features, Refused,
    ::testing::Values(
        Case{"Utls", "{" + kVmess + R"(, "tls": {"enabled": true, "utls": {"enabled": true}}})",
             "unsupported tls feature: utls"},
        Case{"Reality",
             "{" + kVmess + R"(, "tls": {"enabled": true, "reality": {"enabled": true}}})",
             "unsupported tls feature: reality"},
        Case{"Ech", "{" + kVmess + R"(, "tls": {"enabled": true, "ech": {"enabled": true}}})",
             "unsupported tls feature: ech"},
        Case{"Grpc", "{" + kVmess + R"(, "transport": {"type": "grpc"}})",
             "unsupported transport: grpc"},
        Case{"Quic", "{" + kVmess + R"(, "transport": {"type": "quic"}})",
             "unsupported transport: quic"},
        Case{"WsEarlyData",
             "{" + kVmess + R"(, "transport": {"type": "ws", "max_early_data": 2048}})",
             "unsupported transport feature: ws early data"},
        Case{"Multiplex", "{" + kVmess + R"(, "multiplex": {"enabled": true}})",
             "unsupported feature: multiplex"},
        Case{"VmessLegacy", "{" + kVmess + R"(, "alter_id": 64})",
             "unsupported vmess alter id: legacy headers"},
        Case{"VmessZero", "{" + kVmess + R"(, "security": "zero"})",
             "unsupported vmess security: zero"},
        Case{"VlessFlow",
             R"({"type": "vless", "tag": "p", "server": "127.0.0.1", "server_port": 1,
                 "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision"})",
             "unsupported vless flow: xtls-rprx-vision"},
        Case{"Shadowsocks2022", "{" + kSs + R"(, "method": "2022-blake3-aes-128-gcm"})",
             "unsupported shadowsocks method: 2022-blake3-aes-128-gcm"},
        Case{"ShadowsocksStreamCipher", "{" + kSs + R"(, "method": "aes-256-cfb"})",
             "unsupported shadowsocks method: aes-256-cfb"},
        Case{"ShadowsocksPlugin",
             "{" + kSs + R"(, "method": "aes-128-gcm", "plugin": "obfs-local"})",
             "unsupported shadowsocks plugin: obfs-local"},
        Case{"Socks4",
             R"({"type": "socks", "tag": "p", "server": "127.0.0.1", "server_port": 1,
                 "version": "4a"})",
             "unsupported socks version: 4a"}),
    [](const auto& info) { return std::string(info.param.name); });

// Switched-off and empty option objects are "off": the outbound dials as usual (here to a port
// where nothing listens, so the dial fails at the TCP connect rather than as unsupported).
TEST(ProxyOptions, EmptyOrDisabledObjectsAreOff) {
  auto instance = build("{" + kVmess + R"(, "tls": {"enabled": false, "utls": {"enabled": true}},
      "multiplex": {}, "transport": {}, "tls_fragment": {}})");
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  std::string error = dialError(**instance);
  EXPECT_EQ(error.find("unsupported"), std::string::npos) << error;
  EXPECT_TRUE(error.starts_with("dial 127.0.0.1:1: ")) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, Refused,
    ::testing::Values(
        Case{"NoServer", R"({"type": "socks", "tag": "p", "server_port": 1})",
             "invalid outbound: server: missing server address"},
        Case{"PortRange", R"({"type": "socks", "tag": "p", "server": "h", "server_port": 70000})",
             "invalid outbound: server_port: value out of range"},
        Case{"BadUuid",
             R"({"type": "vless", "tag": "p", "server": "h", "server_port": 1, "uuid": "x"})",
             "invalid outbound: uuid: invalid uuid"},
        Case{"NoMethod", "{" + kSs + "}", "invalid outbound: method: missing method"},
        Case{"TrojanNoPassword",
             R"({"type": "trojan", "tag": "p", "server": "h", "server_port": 1})",
             "invalid outbound: password: missing password"},
        Case{"UnknownTransport", "{" + kVmess + R"(, "transport": {"type": "carrier-pigeon"}})",
             "invalid outbound: transport.type: unknown transport type: carrier-pigeon"},
        Case{"HeaderInjection",
             "{" + kVmess +
                 R"(, "transport": {"type": "ws", "headers": {"Host": "a\r\nX-Evil: 1"}}})",
             "invalid outbound: transport.headers.Host: invalid header value"},
        Case{"TlsVersion", "{" + kVmess + R"(, "tls": {"enabled": true, "min_version": "2.0"}})",
             "invalid outbound: tls.min_version: unknown tls version: 2.0"},
        Case{"TlsOnShadowsocks",
             "{" + kSs + R"(, "method": "aes-128-gcm", "tls": {"enabled": true}})",
             "invalid outbound: tls: this protocol takes no tls"},
        Case{"BadCertificate",
             "{" + kVmess + R"(, "tls": {"enabled": true, "certificate": "not a pem"}})",
             "invalid outbound: tls.certificate: invalid certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

// The chunk-size masks come from our own SHAKE128; it must match OpenSSL's byte for byte,
// across several rate blocks.
TEST(Shake128, MatchesOpenSsl) {
  const uint8_t seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> expected(1000);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, seed, sizeof(seed)), 1);
  ASSERT_EQ(EVP_DigestFinalXOF(ctx, expected.data(), expected.size()), 1);
  EVP_MD_CTX_free(ctx);
  proxy::Shake128 shake(seed, sizeof(seed));
  std::vector<uint8_t> got(1000);
  shake.read(got.data(), 3);  // odd first read: squeezing continues mid-lane
  shake.read(got.data() + 3, got.size() - 3);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace quillnet::engine
