// "utls" against v2ray's TLS inbound: the handshake with each browser's hello runs on our own TLS
// client, and vless and trojan carry bytes over it exactly, proved on v2ray's side by its access
// log; the server's certificate is checked as on the OpenSSL path.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "engine/test_support.h"
#include "tests/integration/proxy_peers.h"

namespace quillnet::engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::EchoServer;
using testing::Engine;
using testing::PeerProcess;
using testing::randomText;
using testing::tcpEcho;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// One v2ray with a vless and a trojan inbound, each over TLS with the test certificate, and a
// vless inbound over HTTP/2 on TLS (its "http" stream setting).
struct V2rayTls {
  std::unique_ptr<PeerProcess> process;
  uint16_t vlessPort = 0, trojanPort = 0, h2Port = 0;
};

V2rayTls startV2ray(const std::filesystem::path& dir) {
  V2rayTls server;
  server.vlessPort = testing::freePort();
  server.trojanPort = testing::freePort();
  server.h2Port = testing::freePort();
  json stream = {{"network", "tcp"},
                 {"security", "tls"},
                 {"tlsSettings",
                  {{"certificates",
                    {{{"certificateFile", quillnet::testing::hostPath(testing::testCa().certFile)},
                      {"keyFile", quillnet::testing::hostPath(testing::testCa().keyFile)}}}}}}};
  json h2Stream = stream;
  h2Stream["network"] = "http";
  h2Stream["httpSettings"] = {{"host", {"h2.test"}}, {"path", "/h2-tunnel"}};
  const json vlessSettings = {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}};
  json config = {{"log",
                  {{"access", quillnet::testing::hostPath(dir / "access.log")},
                   {"error", quillnet::testing::hostPath(dir / "error.log")},
                   {"loglevel", "debug"}}},
                 {"inbounds",
                  {{{"listen", "127.0.0.1"},
                    {"port", server.vlessPort},
                    {"protocol", "vless"},
                    {"settings", vlessSettings},
                    {"streamSettings", stream}},
                   {{"listen", "127.0.0.1"},
                    {"port", server.h2Port},
                    {"protocol", "vless"},
                    {"settings", vlessSettings},
                    {"streamSettings", h2Stream}},
                   {{"listen", "127.0.0.1"},
                    {"port", server.trojanPort},
                    {"protocol", "trojan"},
                    {"settings", {{"clients", {{{"password", "secret-pw"}}}}}},
                    {"streamSettings", stream}}}},
                 {"outbounds", {{{"protocol", "freedom"}}}}};
  auto path = dir / "v2ray.json";
  std::ofstream(path) << config.dump(2);
  // The inbounds come up together; waiting for the last is enough.
  server.process =
      std::make_unique<PeerProcess>(std::vector<std::string>{"v2ray", "-config", path.string()},
                                    dir / "v2ray.out", server.h2Port);
  server.process->setLogFile(dir / "access.log");
  return server;
}

json outbound(const std::string& tag, const std::string& protocol, uint16_t port,
              const std::string& fingerprint) {
  json o = protocol == "vless" ? json{{"type", "vless"}, {"uuid", kUuid}}
                               : json{{"type", "trojan"}, {"password", "secret-pw"}};
  o["tag"] = tag;
  o["server"] = "127.0.0.1";
  o["server_port"] = port;
  o["tls"] = {{"enabled", true},
              {"server_name", "127.0.0.1"},
              {"certificate_path", testing::testCa().caFile},
              {"utls", {{"enabled", true}, {"fingerprint", fingerprint}}}};
  return o;
}

class UtlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::haveBinary("v2ray")) return;
    dir_ = new testing::TempDir();
    server_ = new V2rayTls(startV2ray(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "v2ray is not installed";
    ASSERT_TRUE(server_->process->started()) << "v2ray did not start";
  }

  // Sends a large payload and a small one through `tag` and expects both back exactly, with
  // v2ray's log naming the echo server.
  void expectCarried(Engine& engine, const std::string& tag) {
    const Destination to{"127.0.0.1", echo_.port()};
    std::string payload = randomText(1024 * 1024);
    for (const std::string& bytes : {payload, std::string("hello")}) {
      auto echoed = engine.run(tcpEcho(engine.outbound(tag), to, bytes, 20s));
      ASSERT_TRUE(echoed.ok()) << tag << ": " << echoed.error().message();
      EXPECT_TRUE(*echoed == bytes) << tag << ": echoed bytes differ";
    }
    EXPECT_TRUE(
        server_->process->waitForLog(fmt::format("accepted tcp:127.0.0.1:{}", echo_.port())))
        << server_->process->log();
  }

  static testing::TempDir* dir_;
  static V2rayTls* server_;
  EchoServer echo_;
};

testing::TempDir* UtlsTest::dir_ = nullptr;
V2rayTls* UtlsTest::server_ = nullptr;

// Every fingerprint, through vless and through trojan.
TEST_F(UtlsTest, EveryFingerprintCarriesBytesExactly) {
  json outbounds = json::array();
  std::vector<std::string> tags;
  for (const char* fingerprint : {"chrome", "firefox", "safari", "edge", "ios", "randomized"}) {
    for (const char* protocol : {"vless", "trojan"}) {
      std::string tag = fmt::format("{}-{}", protocol, fingerprint);
      uint16_t port = std::string(protocol) == "vless" ? server_->vlessPort : server_->trojanPort;
      outbounds.push_back(outbound(tag, protocol, port, fingerprint));
      tags.push_back(tag);
    }
  }
  Engine engine(outbounds);
  ASSERT_EQ(engine.error(), "");
  for (const std::string& tag : tags) expectCarried(engine, tag);
  EXPECT_EQ(echo_.tcpConnections(), 2 * static_cast<int>(tags.size()));
}

// The trust of the OpenSSL path: the CA's PEM text in the document, "insecure" for a CA nobody
// trusts, and the hello in pieces ("tls_fragment").
TEST_F(UtlsTest, TrustAndFragmentedHelloAsWithoutUtls) {
  std::ifstream caFile(testing::testCa().caFile);
  std::string caPem((std::istreambuf_iterator<char>(caFile)), std::istreambuf_iterator<char>());
  json pem = outbound("pem", "vless", server_->vlessPort, "chrome");
  pem["tls"].erase("certificate_path");
  pem["tls"]["certificate"] = caPem;
  json insecure = outbound("insecure", "trojan", server_->trojanPort, "firefox");
  insecure["tls"].erase("certificate_path");
  insecure["tls"]["server_name"] = "other.test";
  insecure["tls"]["insecure"] = true;
  json fragmented = outbound("fragmented", "vless", server_->vlessPort, "chrome");
  fragmented["tls_fragment"] = {{"enabled", true}, {"size", "10-40"}};
  Engine engine(json::array({pem, insecure, fragmented}));
  ASSERT_EQ(engine.error(), "");
  for (const char* tag : {"pem", "insecure", "fragmented"}) expectCarried(engine, tag);
}

// The HTTP/2 transport over a browser's hello, which offers "h2" as the server must choose.
TEST_F(UtlsTest, Http2TransportRunsOverIt) {
  json h2 = outbound("h2", "vless", server_->h2Port, "chrome");
  h2["transport"] = {{"type", "http"}, {"host", "h2.test"}, {"path", "/h2-tunnel"}};
  Engine engine(json::array({h2}));
  ASSERT_EQ(engine.error(), "");
  expectCarried(engine, "h2");
}

// A CA the outbound does not know and a name the certificate does not carry fail the dial, and
// nothing reaches the destination.
TEST_F(UtlsTest, WrongCertificateIsRefused) {
  json unknownCa = outbound("unknown-ca", "vless", server_->vlessPort, "chrome");
  unknownCa["tls"].erase("certificate_path");
  json otherName = outbound("other-name", "trojan", server_->trojanPort, "safari");
  otherName["tls"]["server_name"] = "other.test";
  Engine engine(json::array({unknownCa, otherName}));
  ASSERT_EQ(engine.error(), "");
  const Destination to{"127.0.0.1", echo_.port()};
  for (const auto& [tag, reason] :
       {std::pair{"unknown-ca", "unable to get local issuer certificate"},
        std::pair{"other-name", "hostname mismatch"}}) {
    auto refused = engine.run(tcpEcho(engine.outbound(tag), to, "hello", 5s));
    ASSERT_FALSE(refused.ok()) << tag << " was accepted";
    EXPECT_NE(refused.error().message().find(
                  fmt::format("tls handshake: failed to verify certificate: {}", reason)),
              std::string::npos)
        << refused.error().message();
  }
  EXPECT_EQ(echo_.tcpConnections(), 0);
}

}  // namespace
}  // namespace quillnet::engine
