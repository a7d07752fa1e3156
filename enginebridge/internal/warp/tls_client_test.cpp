#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "enginebridge/internal/warp/dialer.h"
#include "enginebridge/internal/warp/http.h"
#include "enginebridge/internal/warp/test_tls_server.h"

namespace quillnet::enginebridge::warp {
namespace {

using testing::TestCa;
using testing::TestTlsServer;

constexpr char kHost[] = "api.warp.test";

class TlsClientTest : public ::testing::Test {
 protected:
  // Runs once per suite, so keys are not generated anew for each test. The derived suites inherit
  // this and use the same static pointer one after another, which is why the teardown clears it.
  static void SetUpTestSuite() { ca_ = new TestCa({kHost}); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  // Turns a server that is not listening into null, which REQUIRE_SERVER checks.
  std::unique_ptr<TestTlsServer> startServer(TestTlsServer::Options options) {
    auto server = std::make_unique<TestTlsServer>(std::move(options));
    if (!server->ok()) return nullptr;
    return server;
  }

  TestTlsServer::Options ecServer(std::string ciphers, std::string groups) {
    return {.certFile = ca_->ecCert(),
            .keyFile = ca_->ecKey(),
            .ciphers = std::move(ciphers),
            .groups = std::move(groups)};
  }

  // System roots are off, so `caFile` is all the client trusts, and an empty one leaves nothing.
  // The callback captures this fixture and fills printed_, so the dialer must not outlive the
  // test.
  Dialer dialer(uint16_t port, std::string caFile) {
    return Dialer(DialerSettings{.dialRange = "127.0.0.0/24",
                                 .port = port,
                                 .systemRoots = false,
                                 .extraCaFile = std::move(caFile)},
                  randomIp_, systemRandom(),
                  [this](std::string_view line) { printed_.emplace_back(line); });
  }

  static TestCa* ca_;
  RandomIp randomIp_;
  std::vector<std::string> printed_;
};

TestCa* TlsClientTest::ca_ = nullptr;

// A macro because GTEST_SKIP returns from the function it stands in; in a helper it would leave
// only the helper and the test would run on.
#define REQUIRE_SERVER(server) \
  if (!(server)) GTEST_SKIP() << "cannot bind a server to the loopback device (needs root)"

// Reads one handshake field of `n` bytes from the recorded hello.
struct HelloCursor {
  const std::vector<uint8_t>& bytes;
  size_t pos = 0;
  std::vector<uint8_t> take(size_t n) {
    // EXPECT_LE records a failure but does not stop the test, so the bound is tested again before
    // the copy. A short read returns an empty vector and leaves `pos` where it was.
    EXPECT_LE(pos + n, bytes.size());
    if (pos + n > bytes.size()) return {};
    std::vector<uint8_t> out(bytes.begin() + static_cast<long>(pos),
                             bytes.begin() + static_cast<long>(pos + n));
    pos += n;
    return out;
  }
  // Reads in network byte order: the bytes 0xCC 0xA9 give 0xCCA9. A short read gives 0.
  unsigned u16() {
    auto b = take(2);
    return b.size() == 2 ? (b[0] << 8 | b[1]) : 0;
  }
};

// GREASE values have two equal bytes with the low nibble A: 0x1A1A passes, 0x1B1B fails the first
// condition and 0x1A2A the second.
bool isGrease(unsigned v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

TEST_F(TlsClientTest, HelloOnTheWireIsOursAndTheSameConnectionCarriesHttp) {
  auto server = startServer(ecServer("ECDHE-ECDSA-CHACHA20-POLY1305", "X25519"));
  REQUIRE_SERVER(server);
  Dialer d = dialer(server->port(), ca_->caFile());
  // The lambda holds `d` by reference, so the dialer has to be declared before the client and
  // outlive it.
  ApiClient client([&d](std::string_view n, std::string_view a) { return d.TLSDial(n, a); });

  // The request's own port plays no part: the dial goes to the range on the dialer's port.
  auto response = client.send({.method = "POST",
                               .url = std::string("https://") + kHost + ":8443/v0a1922/reg",
                               .headers = {{"User-Agent", "okhttp/3.12.1"}},
                               .body = "{}"});
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "POST /v0a1922/reg {}");

  auto hellos = server->clientHellos();
  // A single hello also shows that the request did not need a second connection.
  ASSERT_EQ(hellos.size(), 1u);
  const std::vector<uint8_t>& h = hellos[0];
  HelloCursor c{h};
  EXPECT_EQ(c.take(1), std::vector<uint8_t>{1});
  auto length = c.take(3);
  ASSERT_EQ(length.size(), 3u);
  // The three length bytes do not count the 4-byte header they belong to, one byte of type and
  // three of length.
  EXPECT_EQ(size_t(length[0] << 16 | length[1] << 8 | length[2]), h.size() - 4);
  EXPECT_EQ(c.u16(), 0x0303u);
  c.take(32);                                      // random
  EXPECT_EQ(c.take(1), std::vector<uint8_t>{32});  // session id of 32 random bytes
  auto sessionId = c.take(32);
  EXPECT_NE(sessionId, std::vector<uint8_t>(32, 0));
  // Nine suites of two bytes each: the GREASE value and the eight listed below.
  EXPECT_EQ(c.u16(), 18u);
  EXPECT_TRUE(isGrease(c.u16()));
  // Each read moves on by one entry, so this checks the order of the suites as well as their
  // presence.
  for (unsigned suite : {0xCCA9, 0xC02B, 0xC00A, 0xC013, 0x1301, 0x0039, 0xC02F, 0x0035}) {
    EXPECT_EQ(c.u16(), suite);
  }
  // One compression method, the null one.
  EXPECT_EQ(c.take(2), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(c.u16(), h.size() - c.pos - 2);

  // 1. padding with 1200 zero bytes
  EXPECT_EQ(c.u16(), 21u);
  EXPECT_EQ(c.u16(), 1200u);
  EXPECT_EQ(c.take(1200), std::vector<uint8_t>(1200, 0));
  // 2. groups X25519, P-256
  EXPECT_EQ(c.take(10), (std::vector<uint8_t>{0x00, 0x0A, 0, 6, 0, 4, 0, 29, 0, 23}));
  // 3. point formats: uncompressed
  EXPECT_EQ(c.take(6), (std::vector<uint8_t>{0x00, 0x0B, 0, 2, 1, 0}));
  // 4. empty session ticket
  EXPECT_EQ(c.take(4), (std::vector<uint8_t>{0x00, 0x23, 0, 0}));
  // 5. ALPN http/1.1
  EXPECT_EQ(c.take(15), (std::vector<uint8_t>{0x00, 0x10, 0, 11, 0, 9, 8, 'h', 't', 't', 'p', '/',
                                              '1', '.', '1'}));
  // 6. signature algorithms
  EXPECT_EQ(c.take(28),
            (std::vector<uint8_t>{0x00, 0x0D, 0,    24,   0,    22,   0x04, 0x03, 0x05, 0x03,
                                  0x06, 0x03, 0x08, 0x04, 0x08, 0x05, 0x08, 0x06, 0x04, 0x01,
                                  0x05, 0x01, 0x06, 0x01, 0x02, 0x03, 0x02, 0x01}));
  // 7. key share: GREASE with one zero byte, then X25519
  EXPECT_EQ(c.take(6), (std::vector<uint8_t>{0x00, 0x33, 0, 43, 0, 41}));
  // The 41 bytes of shares are 2 + 2 + 1 for GREASE and 2 + 2 + 32 for X25519, each with its group
  // and length; 43 adds the list's own length field.
  EXPECT_TRUE(isGrease(c.u16()));
  EXPECT_EQ(c.take(3), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(c.take(4), (std::vector<uint8_t>{0, 29, 0, 32}));
  // The public key differs on each run, so only an all-zero one can be ruled out.
  EXPECT_NE(c.take(32), std::vector<uint8_t>(32, 0));
  // 8. PSK modes: psk_dhe_ke
  EXPECT_EQ(c.take(6), (std::vector<uint8_t>{0x00, 0x2D, 0, 2, 1, 1}));
  // 9. server name, last
  std::string host = kHost;
  // With the 13 characters of api.warp.test the three lengths are 18, 16 and 13: 16 adds the name
  // type and the name's length field, 18 also the list's length field.
  std::vector<uint8_t> sni{
      0, 0, 0, uint8_t(host.size() + 5), 0, uint8_t(host.size() + 3), 0, 0, uint8_t(host.size())};
  sni.insert(sni.end(), host.begin(), host.end());
  EXPECT_EQ(c.take(sni.size()), sni);
  // Ending exactly at the last byte proves that no extension follows the server name.
  EXPECT_EQ(c.pos, h.size());

  auto dialed = server->dialedAddresses();
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0].rfind("127.0.0.", 0), 0u) << dialed[0];
  // The range's network address, host 0, must not be picked.
  EXPECT_NE(dialed[0], "127.0.0.0:" + std::to_string(server->port()));
  // randomIp_ is the fixture's own object, so the address it last chose can be compared with the
  // one the server saw.
  EXPECT_EQ(dialed[0], randomIp_.lastRandomIP() + ":" + std::to_string(server->port()));
}

TEST_F(TlsClientTest, KeepAliveReusesTheConnection) {
  auto server = startServer(ecServer("ECDHE-ECDSA-AES128-GCM-SHA256", "X25519"));
  REQUIRE_SERVER(server);
  Dialer d = dialer(server->port(), ca_->caFile());
  ApiClient client([&d](std::string_view n, std::string_view a) { return d.TLSDial(n, a); });
  // One client sends all three requests, so the single dialed address below shows that the later
  // two reused its connection. Without a body the echo ends in a space, as in "GET /a ".
  for (std::string path : {"/a", "/b", "/c"}) {
    auto response = client.send({.url = std::string("https://") + kHost + path});
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->body, "GET " + path + " ");
  }
  EXPECT_EQ(server->dialedAddresses().size(), 1u);
  EXPECT_EQ(server->requests(), 3);
}

// `suite` and `group` are the wire ids the client must report: group 29 is X25519 and 23 is P-256.
// It is 0 where no curve takes part in the key exchange, as with DHE and plain RSA.
struct SuiteCase {
  const char* ciphers;
  bool rsa;
  const char* groups;
  uint16_t suite;
  uint16_t group;
  bool tickets;
};

class TlsSuiteTest : public TlsClientTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(TlsSuiteTest, HandshakeAndExchange) {
  const SuiteCase& p = GetParam();
  // The certificate has to fit the suite: the ECDHE-ECDSA suites need the EC one, the others the
  // RSA one.
  auto server = startServer({.certFile = p.rsa ? ca_->rsaCert() : ca_->ecCert(),
                             .keyFile = p.rsa ? ca_->rsaKey() : ca_->ecKey(),
                             .ciphers = p.ciphers,
                             .groups = p.groups,
                             .tickets = p.tickets});
  REQUIRE_SERVER(server);
  Dialer d = dialer(server->port(), ca_->caFile());
  auto tls = d.TLSDial("tcp", std::string(kHost) + ":443");
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_EQ((*tls)->cipherSuite(), p.suite);
  EXPECT_EQ((*tls)->group(), p.group);
  // The server sets up no ALPN selection, so the client's http/1.1 offer goes unanswered.
  EXPECT_EQ((*tls)->alpn(), "");
  // A body larger than one record goes both ways.
  std::string body(40000, 'x');
  // A TLS record carries at most 16384 bytes of plaintext, so 40000 need at least three.
  ASSERT_TRUE((*tls)->write("PUT /big HTTP/1.1\r\nContent-Length: 40000\r\n\r\n" + body).ok());
  bool reusable = false;
  bool saw = false;
  TlsConnection* c = tls->get();
  auto response = readResponse([c](uint8_t* b, size_t n) { return c->read(b, n); }, reusable, saw);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "PUT /big " + body);
  // Content-Length marks where the body ends, so the connection can stay open for another request.
  EXPECT_TRUE(reusable);
}

// Covers each suite of the WARP hello except GREASE and 0x1301, which belongs to TLS 1.3 and
// cannot be chosen by this server. The ECDHE suites run with both groups.
INSTANTIATE_TEST_SUITE_P(
    Suites, TlsSuiteTest,
    ::testing::Values(SuiteCase{"ECDHE-ECDSA-CHACHA20-POLY1305", false, "X25519", 0xCCA9, 29, true},
                      SuiteCase{"ECDHE-ECDSA-CHACHA20-POLY1305", false, "P-256", 0xCCA9, 23, true},
                      SuiteCase{"ECDHE-ECDSA-AES128-GCM-SHA256", false, "X25519", 0xC02B, 29, true},
                      SuiteCase{"ECDHE-ECDSA-AES128-GCM-SHA256", false, "P-256", 0xC02B, 23, false},
                      SuiteCase{"ECDHE-RSA-AES128-GCM-SHA256", true, "X25519", 0xC02F, 29, true},
                      SuiteCase{"ECDHE-RSA-AES128-GCM-SHA256", true, "P-256", 0xC02F, 23, false},
                      SuiteCase{"ECDHE-ECDSA-AES256-SHA", false, "X25519", 0xC00A, 29, true},
                      SuiteCase{"ECDHE-ECDSA-AES256-SHA", false, "P-256", 0xC00A, 23, false},
                      SuiteCase{"ECDHE-RSA-AES128-SHA", true, "X25519", 0xC013, 29, false},
                      SuiteCase{"ECDHE-RSA-AES128-SHA", true, "P-256", 0xC013, 23, true},
                      SuiteCase{"DHE-RSA-AES256-SHA", true, "X25519", 0x0039, 0, true},
                      SuiteCase{"AES256-SHA", true, "X25519", 0x0035, 0, false}));

// `error` is the exact line the dialer prints; the error it returns has "tls handshake: " in
// front.
struct RefusalCase {
  const char* name;
  const char* ciphers;
  bool rsa;
  bool trustTestCa;
  const char* serverName;
  const char* error;
};

class TlsRefusalTest : public TlsClientTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TlsRefusalTest, HandshakeFailsWithTheCause) {
  const RefusalCase& p = GetParam();
  // Both groups of the hello are allowed, so a refusal cannot come from the choice of group.
  auto server = startServer({.certFile = p.rsa ? ca_->rsaCert() : ca_->ecCert(),
                             .keyFile = p.rsa ? ca_->rsaKey() : ca_->ecKey(),
                             .ciphers = p.ciphers,
                             .groups = "X25519:P-256"});
  REQUIRE_SERVER(server);
  Dialer d = dialer(server->port(), p.trustTestCa ? ca_->caFile() : "");
  // The name does not decide where the dial goes, so a wrong host still reaches this server and
  // fails only when the certificate is checked.
  auto tls = d.TLSDial("tcp", std::string(p.serverName) + ":443");
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message(), std::string("tls handshake: ") + p.error);
  ASSERT_EQ(printed_.size(), 1u);
  EXPECT_EQ(printed_[0], p.error);
}

// The client itself refuses in the first two cases. In the third the server finds no common suite
// and sends an alert, hence "remote error".
INSTANTIATE_TEST_SUITE_P(
    Refusals, TlsRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownCa", "ECDHE-ECDSA-AES128-GCM-SHA256", false, false, kHost,
                    "tls: failed to verify certificate: unable to get local issuer certificate"},
        RefusalCase{"WrongHost", "ECDHE-ECDSA-AES128-GCM-SHA256", false, true, "other.warp.test",
                    "tls: failed to verify certificate: hostname mismatch"},
        // A suite we do not offer.
        RefusalCase{"UnofferedSuite", "ECDHE-RSA-AES256-GCM-SHA384", true, true, kHost,
                    "tls: remote error: handshake failure"}),
    [](const auto& info) { return std::string(info.param.name); });

// `openssl s_server -tls1_2` restricted to one suite, serving the files of `folder` (-WWW) on a
// free port of 127.0.0.1; ended when the object goes.
class OpensslServer {
 public:
  // Returns with port_ still 0 when the child does not start or its output ends before the ACCEPT
  // line; the test asserts on that. Port 0 in the arguments lets the system choose, so the real
  // port has to be read from the output.
  OpensslServer(const std::string& folder, const std::string& suite, const std::string& cert,
                const std::string& key) {
    auto child = quillnet::testing::ChildProcess::start(
        {.argv = {"openssl", "s_server", "-tls1_2", "-cipher", suite, "-WWW", "-accept",
                  "127.0.0.1:0", "-cert", cert, "-key", key},
         .quietErrors = true,
         .workDir = folder});
    if (!child) return;
    child_ = std::move(*child);
    // "ACCEPT 127.0.0.1:<port>" once it listens.
    while (auto line = child_->readLine(std::chrono::seconds(10))) {
      if (line->starts_with("ACCEPT 127.0.0.1:")) {
        port_ = static_cast<uint16_t>(std::stoi(line->substr(17)));
        break;
      }
    }
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<quillnet::testing::ChildProcess> child_;
  uint16_t port_ = 0;
};

struct OpensslCase {
  const char* suite;
  bool rsa;
  uint16_t id;
};

class OpensslSuiteTest : public TlsClientTest, public ::testing::WithParamInterface<OpensslCase> {};

TEST_P(OpensslSuiteTest, HandshakeAndHttpRequest) {
  const OpensslCase& p = GetParam();
  // Larger than one record, so that several records are opened.
  std::string page(50000, 'q');
  // Changes every 97th byte so that lost or swapped records show up in the comparison: index 97
  // gets 97 % 26 = 19, the letter t.
  for (size_t i = 0; i < page.size(); i += 97) page[i] = static_cast<char>('a' + i % 26);
  // The temporary stream is closed at the end of this statement, so the page is on disk before the
  // server starts.
  std::ofstream(ca_->folder() + "/page.txt") << page;
  OpensslServer server(ca_->folder(), p.suite, p.rsa ? ca_->rsaCert() : ca_->ecCert(),
                       p.rsa ? ca_->rsaKey() : ca_->ecKey());
  ASSERT_NE(server.port(), 0) << "openssl s_server did not start";

  auto stream = std::make_unique<SocketStream>();
  Status connected = stream->connect({boost::asio::ip::address_v4::loopback(), server.port()},
                                     std::chrono::seconds(5), std::chrono::seconds(5), "connect");
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  auto tls = TlsConnection::handshake(
      std::move(stream), {.serverName = kHost, .systemRoots = false, .extraCaFile = ca_->caFile()},
      systemRandom());
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_EQ((*tls)->cipherSuite(), p.id);
  ASSERT_TRUE((*tls)->write("GET /page.txt HTTP/1.0\r\nHost: api.warp.test\r\n\r\n").ok());
  bool reusable = false;
  bool saw = false;
  TlsConnection* c = tls->get();
  auto response = readResponse([c](uint8_t* b, size_t n) { return c->read(b, n); }, reusable, saw);
  ASSERT_TRUE(response.ok()) << response.error().message();
  // A failure while reading the body is held apart from ok(), so it needs its own check before the
  // page is compared.
  ASSERT_FALSE(response->bodyError) << response->bodyError->message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, page);
}

INSTANTIATE_TEST_SUITE_P(
    Suites, OpensslSuiteTest,
    ::testing::Values(OpensslCase{"ECDHE-ECDSA-CHACHA20-POLY1305", false, 0xCCA9},
                      OpensslCase{"ECDHE-ECDSA-AES128-GCM-SHA256", false, 0xC02B},
                      OpensslCase{"ECDHE-ECDSA-AES256-SHA", false, 0xC00A},
                      OpensslCase{"ECDHE-RSA-AES128-SHA", true, 0xC013},
                      OpensslCase{"DHE-RSA-AES256-SHA", true, 0x0039},
                      OpensslCase{"ECDHE-RSA-AES128-GCM-SHA256", true, 0xC02F},
                      OpensslCase{"AES256-SHA", true, 0x0035}),
    [](const auto& info) {
      // GoogleTest names may hold only letters, digits and underscores, so AES256-SHA becomes
      // AES256_SHA.
      std::string name = info.param.suite;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

// Both errors come from the input text, so no server is started. The dialer's own port does not
// make up for a missing one: the address must name a port even though the dial does not use it.
TEST_F(TlsClientTest, DialErrors) {
  Dialer d = dialer(1, ca_->caFile());
  auto noPort = d.TLSDial("tcp", kHost);
  ASSERT_FALSE(noPort.ok());
  EXPECT_EQ(noPort.error().message(), "address api.warp.test: missing port in address");
  // An IPv4 prefix has at most 32 bits, so /33 is invalid.
  Dialer badRange(DialerSettings{.dialRange = "127.0.0.0/33"}, randomIp_, systemRandom(),
                  [](std::string_view) {});
  auto range = badRange.TLSDial("tcp", "a:1");
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().message(), "invalid CIDR address: 127.0.0.0/33");
}

}  // namespace
}  // namespace quillnet::enginebridge::warp
