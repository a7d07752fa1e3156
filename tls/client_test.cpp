#include "tls/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tls/test_peers.h"

namespace quillnet::tls {
namespace {

using testing::kHost;
using testing::OpensslServer;
using testing::TcpStream;
using testing::TestCerts;

// A browser-like hello offering TLS 1.3 and 1.2: GREASE throughout, shares for X25519 and
// P-256, and the larger groups only in the list (a server that insists on one of them asks
// again).
HelloDescription testHello() {
  return {
      .cipherSuites = {kGrease, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9,
                       0xCCA8, 0xC009, 0xC013, 0xC00A, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035},
      .groups = {kGrease, kGroupX25519, kGroupP256, kGroupP384, kGroupP521},
      .keyShares = {kGrease, kGroupX25519, kGroupP256},
      .versions = {kGrease, kVersionTls13, kVersionTls12},
      .signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601,
                              0x0807},
      .alpn = {"h2", "http/1.1"},
      .extensions = {{.type = kGrease},
                     {.type = kExtServerName},
                     {.type = kExtExtendedMasterSecret},
                     {.type = 0xFF01, .body = {0}},  // renegotiation_info
                     {.type = kExtSupportedGroups},
                     {.type = 11, .body = {1, 0}},  // EC point formats: uncompressed
                     {.type = kExtSessionTicket},
                     {.type = kExtAlpn},
                     {.type = 5, .body = {1, 0, 0, 0, 0}},  // status_request: OCSP
                     {.type = kExtSignatureAlgorithms},
                     {.type = 18},  // signed certificate timestamps
                     {.type = kExtKeyShare},
                     {.type = 45, .body = {1, 1}},  // PSK modes: psk_dhe_ke
                     {.type = kExtSupportedVersions},
                     {.type = 27, .body = {2, 0, 2}},  // certificate compression: brotli
                     {.type = kGrease, .body = {0}},
                     {.type = kExtPadding}},
  };
}

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCerts();
    // Larger than one record, so that several records are opened.
    page_.assign(70000, 'q');
    for (size_t i = 0; i < page_.size(); i += 97) page_[i] = static_cast<char>('a' + i % 26);
    std::ofstream(certs_->path("page.txt"), std::ios::binary) << page_;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  static Result<std::unique_ptr<Connection>> connect(uint16_t port,
                                                     const std::string& serverName = kHost,
                                                     bool trustTestCa = true) {
    auto stream = std::make_unique<TcpStream>(port);
    if (!stream->connected()) return Error("cannot connect");
    return Connection::handshake(std::move(stream),
                                 {.serverName = serverName,
                                  .systemRoots = false,
                                  .extraCaFile = trustTestCa ? certs_->path("ca.pem") : "",
                                  .hello = testHello()},
                                 systemRandom());
  }

  // Fetches the page over the connection and reads to the server's close.
  static std::string fetchPage(Connection& c) {
    EXPECT_TRUE(c.write("GET /page.txt HTTP/1.0\r\nHost: tls.quillnet.test\r\n\r\n").ok());
    std::string all;
    uint8_t buffer[5000];
    while (true) {
      auto n = c.read(buffer, sizeof buffer);
      EXPECT_TRUE(n.ok()) << n.error().message();
      if (!n.ok() || *n == 0) break;
      all.append(reinterpret_cast<char*>(buffer), *n);
    }
    size_t body = all.find("\r\n\r\n");
    EXPECT_EQ(all.rfind("HTTP/1.0 200", 0), 0u) << all.substr(0, 100);
    return body == std::string::npos ? "" : all.substr(body + 4);
  }

  static TestCerts* certs_;
  static std::string page_;
};

TestCerts* TlsClientTest::certs_ = nullptr;
std::string TlsClientTest::page_;

struct HandshakeCase {
  const char* name;
  const char* key;  // the server certificate's
  std::vector<std::string> options;
  uint16_t version;
  uint16_t suite;
  uint16_t group;
};

class TlsHandshakeTest : public TlsClientTest,
                         public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(TlsHandshakeTest, CompletesAndCarriesThePageExactly) {
  const HandshakeCase& p = GetParam();
  ASSERT_TRUE(certs_->ok()) << "openssl could not make the test certificates";
  OpensslServer server(*certs_, p.key, p.options);
  ASSERT_NE(server.port(), 0) << "openssl s_server did not start";
  auto tls = connect(server.port());
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_EQ((*tls)->version(), p.version);
  EXPECT_EQ((*tls)->cipherSuite(), p.suite);
  EXPECT_EQ((*tls)->group(), p.group);
  EXPECT_EQ(fetchPage(**tls), page_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsHandshakeTest,
    ::testing::Values(
        // Each TLS 1.3 suite.
        HandshakeCase{"Tls13Aes128Gcm",
                      "ec",
                      {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
                      kVersionTls13,
                      0x1301,
                      kGroupX25519},
        HandshakeCase{"Tls13Aes256Gcm",
                      "ec",
                      {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
                      kVersionTls13,
                      0x1302,
                      kGroupX25519},
        HandshakeCase{"Tls13Chacha20",
                      "ec",
                      {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
                      kVersionTls13,
                      0x1303,
                      kGroupX25519},
        // Each group: the shared ones at once, the others after a HelloRetryRequest.
        HandshakeCase{"GroupX25519",
                      "ec",
                      {"-tls1_3", "-groups", "X25519"},
                      kVersionTls13,
                      0x1301,
                      kGroupX25519},
        HandshakeCase{
            "GroupP256", "ec", {"-tls1_3", "-groups", "P-256"}, kVersionTls13, 0x1301, kGroupP256},
        HandshakeCase{"GroupP384Retry",
                      "ec",
                      {"-tls1_3", "-groups", "P-384"},
                      kVersionTls13,
                      0x1301,
                      kGroupP384},
        HandshakeCase{"GroupP521Retry",
                      "ec",
                      {"-tls1_3", "-groups", "P-521", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
                      kVersionTls13,
                      0x1302,
                      kGroupP521},
        // Each kind of certificate key in CertificateVerify.
        HandshakeCase{"Tls13RsaPss", "rsa", {"-tls1_3"}, kVersionTls13, 0x1301, kGroupX25519},
        HandshakeCase{"Tls13Ed25519", "ed25519", {"-tls1_3"}, kVersionTls13, 0x1301, kGroupX25519},
        // TLS 1.2 when the server goes no higher: each suite family.
        HandshakeCase{"Tls12EcdsaAes128Gcm",
                      "ec",
                      {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                      kVersionTls12,
                      0xC02B,
                      kGroupX25519},
        HandshakeCase{"Tls12RsaAes256GcmSha384",
                      "rsa",
                      {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-256"},
                      kVersionTls12,
                      0xC030,
                      kGroupP256},
        HandshakeCase{"Tls12RsaChacha20",
                      "rsa",
                      {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305", "-groups", "P-384"},
                      kVersionTls12,
                      0xCCA8,
                      kGroupP384},
        HandshakeCase{"Tls12EcdsaChacha20",
                      "ec",
                      {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
                      kVersionTls12,
                      0xCCA9,
                      kGroupX25519},
        HandshakeCase{"Tls12EcdsaAes128Cbc",
                      "ec",
                      {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"},
                      kVersionTls12,
                      0xC009,
                      kGroupX25519},
        HandshakeCase{"Tls12RsaAes256Cbc",
                      "rsa",
                      {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA"},
                      kVersionTls12,
                      0xC014,
                      kGroupX25519},
        HandshakeCase{"Tls12RsaKeyExchangeGcm",
                      "rsa",
                      {"-tls1_2", "-cipher", "AES256-GCM-SHA384"},
                      kVersionTls12,
                      0x009D,
                      0},
        HandshakeCase{"Tls12RsaKeyExchangeCbc",
                      "rsa",
                      {"-tls1_2", "-cipher", "AES128-SHA"},
                      kVersionTls12,
                      0x002F,
                      0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsClientTest, AlpnIsTheServersChoiceOfOurs) {
  ASSERT_TRUE(certs_->ok());
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    OpensslServer server(*certs_, "ec", {version, "-alpn", "http/1.1"});
    ASSERT_NE(server.port(), 0);
    auto tls = connect(server.port());
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    EXPECT_EQ((*tls)->alpn(), "http/1.1") << version;
  }
}

// A stream that hands out one byte per read, so that the handshake and the reads stop and resume
// at every byte of the server's records.
class TrickleStream : public Stream {
 public:
  explicit TrickleStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  Result<size_t> readSome(uint8_t* buffer, size_t length) override {
    return inner_->readSome(buffer, std::min<size_t>(length, 1));
  }
  Status writeAll(const uint8_t* data, size_t length) override {
    return inner_->writeAll(data, length);
  }

 private:
  std::unique_ptr<Stream> inner_;
};

class TlsTrickleTest : public TlsClientTest,
                       public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(TlsTrickleTest, HandshakeAndReadsResumeAtEveryByte) {
  ASSERT_TRUE(certs_->ok());
  OpensslServer server(*certs_, "ec", GetParam());
  ASSERT_NE(server.port(), 0);
  auto tcp = std::make_unique<TcpStream>(server.port());
  ASSERT_TRUE(tcp->connected());
  auto tls = Connection::handshake(std::make_unique<TrickleStream>(std::move(tcp)),
                                   {.serverName = kHost,
                                    .systemRoots = false,
                                    .extraCaFile = certs_->path("ca.pem"),
                                    .hello = testHello()},
                                   systemRandom());
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_EQ(fetchPage(**tls), page_);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsTrickleTest,
                         ::testing::Values(std::vector<std::string>{"-tls1_3"},
                                           std::vector<std::string>{"-tls1_3", "-groups", "P-384"},
                                           std::vector<std::string>{"-tls1_2"}));

// The ways to trust a server besides a CA file: the CA's PEM text, or no check at all.
TEST_F(TlsClientTest, TrustsPemTextOrAnyCertificateWhenAsked) {
  ASSERT_TRUE(certs_->ok());
  std::ifstream caFile(certs_->path("ca.pem"));
  std::string caPem((std::istreambuf_iterator<char>(caFile)), std::istreambuf_iterator<char>());
  struct Trust {
    const char* name;
    std::string pem;
    bool verifyPeer;
    const char* error;  // nullptr: the handshake completes
  };
  for (const Trust& t : {
           Trust{"pem", caPem, true, nullptr},
           Trust{"insecure", "", false, nullptr},
           Trust{"nothing trusted", "", true,
                 "tls: failed to verify certificate: unable to get local issuer certificate"},
           Trust{"pem without a certificate", "not a certificate", true,
                 "tls: no certificate in the trusted PEM text"},
       }) {
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
      OpensslServer server(*certs_, "ec", {version});
      ASSERT_NE(server.port(), 0);
      auto stream = std::make_unique<TcpStream>(server.port());
      ASSERT_TRUE(stream->connected());
      auto tls = Connection::handshake(std::move(stream),
                                       {.serverName = kHost,
                                        .systemRoots = false,
                                        .extraCaPem = t.pem,
                                        .verifyPeer = t.verifyPeer,
                                        .hello = testHello()},
                                       systemRandom());
      if (t.error) {
        ASSERT_FALSE(tls.ok()) << t.name << " " << version;
        EXPECT_EQ(tls.error().message(), t.error) << t.name << " " << version;
      } else {
        ASSERT_TRUE(tls.ok()) << t.name << " " << version << ": " << tls.error().message();
        EXPECT_EQ(fetchPage(**tls), page_) << t.name << " " << version;
      }
    }
  }
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> options;
  const char* serverName;
  bool trustTestCa;
  const char* error;
};

class TlsRefusalTest : public TlsClientTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TlsRefusalTest, HandshakeFailsWithTheCause) {
  const RefusalCase& p = GetParam();
  ASSERT_TRUE(certs_->ok());
  OpensslServer server(*certs_, "ec", p.options);
  ASSERT_NE(server.port(), 0);
  auto tls = connect(server.port(), p.serverName, p.trustTestCa);
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message(), p.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownCa13",
                    {"-tls1_3"},
                    kHost,
                    false,
                    "tls: failed to verify certificate: unable to get local issuer certificate"},
        RefusalCase{"WrongHost13",
                    {"-tls1_3"},
                    "other.quillnet.test",
                    true,
                    "tls: failed to verify certificate: hostname mismatch"},
        RefusalCase{"UnknownCa12",
                    {"-tls1_2"},
                    kHost,
                    false,
                    "tls: failed to verify certificate: unable to get local issuer certificate"},
        RefusalCase{"WrongHost12",
                    {"-tls1_2"},
                    "other.quillnet.test",
                    true,
                    "tls: failed to verify certificate: hostname mismatch"},
        // No name, which would leave the certificate's names unchecked.
        RefusalCase{"NoServerName",
                    {"-tls1_3"},
                    "",
                    true,
                    "tls: no server name to verify the certificate for"},
        // A group we do not offer at all.
        RefusalCase{"NoCommonGroup",
                    {"-tls1_3", "-groups", "X448"},
                    kHost,
                    true,
                    "tls: remote error: handshake failure"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillnet::tls
