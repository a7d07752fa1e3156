// The proxy outbounds against real servers (shadowsocks-libev, trojan, v2ray, microsocks), each
// started on a free loopback port with a configuration written here. Every case proves on the
// server's side (its log) that our bytes crossed the protocol.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "engine/instance.h"
#include "engine/options.h"
#include "engine/test_support.h"
#include "engine/transport/h2.h"
#include "engine/transport/tls.h"
#include "tests/integration/proxy_peers.h"

namespace quillnet::engine {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;
using testing::bounded;
using testing::EchoServer;
using testing::Engine;
using testing::PeerProcess;
using testing::randomText;
using testing::tcpEcho;

awaitable<Result<std::string>> udpEchoBody(Outbound& out, Destination to, std::string payload) {
  auto conn = co_await out.listenPacket(to);
  if (!conn.ok()) co_return conn.error();
  // Datagrams may be lost: a few tries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto sent = co_await (*conn)->sendTo(asio::buffer(payload), to);
    if (!sent.ok()) co_return sent.error();
    std::string got(65536, '\0');
    Destination from;
    auto n = co_await bounded((*conn)->receiveFrom(asio::buffer(got), from), 1s);
    if (!n.ok()) continue;
    got.resize(*n);
    if (from.port != to.port) co_return Error("reply from " + from.str());
    (*conn)->close();
    co_return got;
  }
  (*conn)->close();
  co_return Error("no udp reply");
}

awaitable<Result<std::string>> udpEcho(Outbound& out, Destination to, std::string payload) {
  co_return co_await bounded(udpEchoBody(out, std::move(to), std::move(payload)), 5s);
}

awaitable<Result<uint16_t>> latency(Outbound& out, ProbeTarget target) {
  co_return co_await probeOnce(out, target, nullptr, 5s);
}

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kWrongUuid = "b831381d-6324-4d53-ad4f-8cda48b30812";

// What a case starts: the server, the outbound that reaches it and one with a wrong credential,
// and the log lines by which the server shows it carried our TCP and UDP traffic.
struct Peer {
  std::unique_ptr<PeerProcess> process;
  // A server in front of `process` that the outbound reaches instead (the gRPC peer).
  std::unique_ptr<PeerProcess> front;
  json outbound, wrong;
  std::string tcpProof, udpProof;  // udpProof empty: no UDP through this outbound
  bool tls = false;
};

struct Context {
  std::filesystem::path dir;
  uint16_t echoPort;
};

json tlsOptions() {
  return {{"enabled", true},
          {"server_name", "127.0.0.1"},
          {"certificate_path", testing::testCa().caFile}};
}

std::string v2rayCertificates() {
  // Paths inside a peer's configuration are read by a Linux program.
  return json::array({{{"certificateFile", quillnet::testing::hostPath(testing::testCa().certFile)},
                       {"keyFile", quillnet::testing::hostPath(testing::testCa().keyFile)}}})
      .dump();
}

// A v2ray server with one inbound; stream: "tcp", "tls", "ws", "ws+tls", "h2" or "h2+tls" (its
// "http" stream setting: HTTP/2, a host it checks and a path).
Peer v2ray(const Context& c, const std::string& protocol, json settings, const std::string& stream,
           json outbound, json wrong) {
  uint16_t port = testing::freePort();
  bool h2 = stream.starts_with("h2");
  json streamSettings = {{"network", stream.starts_with("ws") ? "ws" : h2 ? "http" : "tcp"}};
  bool tls = stream.ends_with("tls");
  if (tls) {
    streamSettings["security"] = "tls";
    streamSettings["tlsSettings"] = {{"certificates", json::parse(v2rayCertificates())}};
  }
  if (stream.starts_with("ws")) streamSettings["wsSettings"] = {{"path", "/tunnel"}};
  if (h2) streamSettings["httpSettings"] = {{"host", {"h2.test"}}, {"path", "/h2-tunnel"}};
  json config = {{"log",
                  {{"access", quillnet::testing::hostPath(c.dir / "access.log")},
                   {"error", quillnet::testing::hostPath(c.dir / "error.log")},
                   {"loglevel", "debug"}}},
                 {"inbounds",
                  {{{"listen", "127.0.0.1"},
                    {"port", port},
                    {"protocol", protocol},
                    {"settings", settings},
                    {"streamSettings", streamSettings}}}},
                 {"outbounds", {{{"protocol", "freedom"}}}}};
  auto path = c.dir / "v2ray.json";
  std::ofstream(path) << config.dump(2);
  Peer p;
  p.process = std::make_unique<PeerProcess>(
      std::vector<std::string>{"v2ray", "-config", path.string()}, c.dir / "v2ray.out", port);
  // v2ray names each destination it carried in its access log.
  p.process->setLogFile(c.dir / "access.log");
  for (json* o : {&outbound, &wrong}) {
    if (o->is_null()) continue;
    (*o)["tag"] = "proxy";
    (*o)["server"] = "127.0.0.1";
    (*o)["server_port"] = port;
    if (tls) (*o)["tls"] = tlsOptions();
    if (stream.starts_with("ws")) (*o)["transport"] = {{"type", "ws"}, {"path", "/tunnel"}};
    if (h2) (*o)["transport"] = {{"type", "http"}, {"host", "h2.test"}, {"path", "/h2-tunnel"}};
  }
  p.outbound = outbound;
  p.wrong = wrong;
  p.tls = tls;
  p.tcpProof = "accepted tcp:127.0.0.1:" + std::to_string(c.echoPort);
  p.udpProof = "accepted udp:127.0.0.1:" + std::to_string(c.echoPort);
  return p;
}

// Debian's Python, which has the gRPC library (a python3 earlier on PATH may not).
constexpr const char* kGunPeer = QN_SOURCE_DIR "/tests/integration/grpc_gun_peer.py";

// The gun service of Python's gRPC library (TLS with the test CA when `tls`) in front of a v2ray
// server's plain TCP inbound: the gRPC framing meets the real gRPC library, the protocol inside
// meets v2ray.
Peer grpcFront(const Context& c, Peer behind, bool tls) {
  uint16_t port = testing::freePort();
  std::vector<std::string> argv = {
      "/usr/bin/python3", kGunPeer,
      "--port",           std::to_string(port),
      "--service",        "quill.Tunnel",
      "--forward",        "127.0.0.1:" + std::to_string(behind.process->port())};
  if (tls) {
    argv.insert(argv.end(), {"--cert", quillnet::testing::hostPath(testing::testCa().certFile),
                             "--key", quillnet::testing::hostPath(testing::testCa().keyFile)});
  }
  behind.front = std::make_unique<PeerProcess>(argv, c.dir / "gun.log", port);
  for (json* o : {&behind.outbound, &behind.wrong}) {
    if (o->is_null()) continue;
    (*o)["server_port"] = port;
    (*o)["transport"] = {{"type", "grpc"}, {"service_name", "quill.Tunnel"}};
    if (tls) (*o)["tls"] = tlsOptions();
  }
  behind.tls = tls;
  return behind;
}

Peer ssServer(const Context& c, const std::string& method) {
  uint16_t port = testing::freePort();
  Peer p;
  p.process = std::make_unique<PeerProcess>(
      std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                               "secret-pw", "-m", method, "-u", "-v", "-t", "2"},
      c.dir / "ss-server.log", port);
  p.outbound = {{"type", "shadowsocks"}, {"tag", "proxy"},   {"server", "127.0.0.1"},
                {"server_port", port},   {"method", method}, {"password", "secret-pw"}};
  p.wrong = p.outbound;
  p.wrong["password"] = "wrong-pw";
  p.tcpProof = "connect to 127.0.0.1:" + std::to_string(c.echoPort);
  p.udpProof = "[udp] cache miss: 127.0.0.1:" + std::to_string(c.echoPort);
  return p;
}

Peer trojanServer(const Context& c) {
  uint16_t port = testing::freePort();
  // Requests that fail authentication go to a port where nothing listens.
  uint16_t fallback = testing::freePort();
  json config = {{"run_type", "server"},
                 {"local_addr", "127.0.0.1"},
                 {"local_port", port},
                 {"remote_addr", "127.0.0.1"},
                 {"remote_port", fallback},
                 {"password", {"secret-pw"}},
                 {"log_level", 0},
                 {"ssl",
                  {{"cert", quillnet::testing::hostPath(testing::testCa().certFile)},
                   {"key", quillnet::testing::hostPath(testing::testCa().keyFile)},
                   {"key_password", ""},
                   {"alpn", {"http/1.1"}}}}};
  auto path = c.dir / "trojan.json";
  std::ofstream(path) << config.dump(2);
  Peer p;
  p.process = std::make_unique<PeerProcess>(std::vector<std::string>{"trojan", "-c", path.string()},
                                            c.dir / "trojan.log", port);
  p.outbound = {{"type", "trojan"},    {"tag", "proxy"},          {"server", "127.0.0.1"},
                {"server_port", port}, {"password", "secret-pw"}, {"tls", tlsOptions()}};
  p.wrong = p.outbound;
  p.wrong["password"] = "wrong-pw";
  p.tls = true;
  p.tcpProof = "requested connection to 127.0.0.1:" + std::to_string(c.echoPort);
  p.udpProof = "requested UDP associate to 127.0.0.1:" + std::to_string(c.echoPort);
  return p;
}

Peer microsocks(const Context& c) {
  uint16_t port = testing::freePort();
  Peer p;
  p.process = std::make_unique<PeerProcess>(
      std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                               "alice", "-P", "secret-pw"},
      c.dir / "microsocks.log", port);
  p.outbound = {{"type", "socks"},     {"tag", "proxy"},      {"server", "127.0.0.1"},
                {"server_port", port}, {"username", "alice"}, {"password", "secret-pw"}};
  p.wrong = p.outbound;
  p.wrong["password"] = "wrong-pw";
  p.tcpProof = "connected to 127.0.0.1:" + std::to_string(c.echoPort);
  return p;
}

json vmessOut(const std::string& security, const char* uuid = kUuid) {
  return {{"type", "vmess"}, {"uuid", uuid}, {"security", security}, {"alter_id", 0}};
}
json vlessOut(const char* uuid = kUuid) { return {{"type", "vless"}, {"uuid", uuid}}; }

Peer trojanV2ray(const Context& c, const std::string& stream) {
  json settings = {{"clients", {{{"password", "secret-pw"}}}}};
  json out = {{"type", "trojan"}, {"password", "secret-pw"}};
  json wrong = out;
  wrong["password"] = "wrong-pw";
  return v2ray(c, "trojan", settings, stream, out, wrong);
}

struct PeerCase {
  const char* name;
  const char* binary;
  std::function<Peer(const Context&)> start;
};

const json kV2rayUsers = {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}};
const json kVlessUsers = {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}};

std::vector<PeerCase> peerCases() {
  return {
      {"SocksMicrosocks", "microsocks", microsocks},
      {"SocksV2rayUdp", "v2ray",
       [](const Context& c) {
         json settings = {{"auth", "password"},
                          {"accounts", {{{"user", "alice"}, {"pass", "secret-pw"}}}},
                          {"udp", true},
                          {"ip", "127.0.0.1"}};
         json out = {{"type", "socks"}, {"username", "alice"}, {"password", "secret-pw"}};
         json wrong = out;
         wrong["password"] = "wrong-pw";
         return v2ray(c, "socks", settings, "tcp", out, wrong);
       }},
      {"HttpV2ray", "v2ray",
       [](const Context& c) {
         json settings = {{"accounts", {{{"user", "alice"}, {"pass", "secret-pw"}}}}};
         json out = {{"type", "http"}, {"username", "alice"}, {"password", "secret-pw"}};
         json wrong = out;
         wrong["password"] = "wrong-pw";
         Peer p = v2ray(c, "http", settings, "tcp", out, wrong);
         p.tcpProof = "accepted //127.0.0.1:" + std::to_string(c.echoPort);
         p.udpProof.clear();
         return p;
       }},
      {"HttpV2rayTls", "v2ray",
       [](const Context& c) {
         json settings = json::object();
         Peer p = v2ray(c, "http", settings, "tls", {{"type", "http"}}, nullptr);
         p.tcpProof = "accepted //127.0.0.1:" + std::to_string(c.echoPort);
         p.udpProof.clear();
         return p;
       }},
      {"ShadowsocksAes128Gcm", "ss-server",
       [](const Context& c) { return ssServer(c, "aes-128-gcm"); }},
      {"ShadowsocksAes256Gcm", "ss-server",
       [](const Context& c) { return ssServer(c, "aes-256-gcm"); }},
      {"ShadowsocksChacha20", "ss-server",
       [](const Context& c) { return ssServer(c, "chacha20-ietf-poly1305"); }},
      {"ShadowsocksV2ray", "v2ray",
       [](const Context& c) {
         json settings = {
             {"method", "aes-256-gcm"}, {"password", "secret-pw"}, {"network", "tcp,udp"}};
         json out = {{"type", "shadowsocks"}, {"method", "aes-256-gcm"}, {"password", "secret-pw"}};
         json wrong = out;
         wrong["password"] = "wrong-pw";
         return v2ray(c, "shadowsocks", settings, "tcp", out, wrong);
       }},
      {"TrojanGfw", "trojan", trojanServer},
      {"TrojanV2rayWs", "v2ray", [](const Context& c) { return trojanV2ray(c, "ws+tls"); }},
      {"VlessTcp", "v2ray",
       [](const Context& c) {
         return v2ray(c, "vless", kVlessUsers, "tcp", vlessOut(), vlessOut(kWrongUuid));
       }},
      {"VlessTls", "v2ray",
       [](const Context& c) {
         return v2ray(c, "vless", kVlessUsers, "tls", vlessOut(), vlessOut(kWrongUuid));
       }},
      {"VlessWs", "v2ray",
       [](const Context& c) {
         return v2ray(c, "vless", kVlessUsers, "ws", vlessOut(), vlessOut(kWrongUuid));
       }},
      {"VmessAes128Gcm", "v2ray",
       [](const Context& c) {
         return v2ray(c, "vmess", kV2rayUsers, "tcp", vmessOut("aes-128-gcm"),
                      vmessOut("aes-128-gcm", kWrongUuid));
       }},
      {"VmessChacha20WsTls", "v2ray",
       [](const Context& c) {
         return v2ray(c, "vmess", kV2rayUsers, "ws+tls", vmessOut("chacha20-poly1305"),
                      vmessOut("chacha20-poly1305", kWrongUuid));
       }},
      {"VmessNoneTls", "v2ray",
       [](const Context& c) {
         return v2ray(c, "vmess", kV2rayUsers, "tls", vmessOut("none"),
                      vmessOut("none", kWrongUuid));
       }},
      {"VmessAutoWs", "v2ray",
       [](const Context& c) {
         return v2ray(c, "vmess", kV2rayUsers, "ws", vmessOut("auto"),
                      vmessOut("auto", kWrongUuid));
       }},
      {"VlessH2Tls", "v2ray",
       [](const Context& c) {
         return v2ray(c, "vless", kVlessUsers, "h2+tls", vlessOut(), vlessOut(kWrongUuid));
       }},
      {"VmessH2Tls", "v2ray",
       [](const Context& c) {
         return v2ray(c, "vmess", kV2rayUsers, "h2+tls", vmessOut("aes-128-gcm"),
                      vmessOut("aes-128-gcm", kWrongUuid));
       }},
      {"TrojanH2Tls", "v2ray", [](const Context& c) { return trojanV2ray(c, "h2+tls"); }},
      {"VlessH2Plain", "v2ray",
       [](const Context& c) {
         return v2ray(c, "vless", kVlessUsers, "h2", vlessOut(), vlessOut(kWrongUuid));
       }},
      {"VlessGrpcTls", "v2ray",
       [](const Context& c) {
         return grpcFront(
             c, v2ray(c, "vless", kVlessUsers, "tcp", vlessOut(), vlessOut(kWrongUuid)), true);
       }},
      {"VmessGrpcPlain", "v2ray",
       [](const Context& c) {
         return grpcFront(c,
                          v2ray(c, "vmess", kV2rayUsers, "tcp", vmessOut("chacha20-poly1305"),
                                vmessOut("chacha20-poly1305", kWrongUuid)),
                          false);
       }},
  };
}

// Each case starts its server, with an echo server as the destination, in a fresh directory.
class ProxyPeers : public ::testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    const PeerCase& pc = GetParam();
    if (!testing::haveBinary(pc.binary)) GTEST_SKIP() << pc.binary << " is not installed";
    peer_ = pc.start(Context{dir_.path(), echo_.port()});
    ASSERT_TRUE(peer_.process->started()) << pc.binary << " did not start";
    if (peer_.front) {
      ASSERT_TRUE(peer_.front->started()) << "the gRPC peer did not start";
    }
  }

  testing::TempDir dir_;
  EchoServer echo_;
  Peer peer_;
};

// Per server: a wrong credential is refused and nothing reaches the destination; then a TCP echo
// of 300 KB (many chunks and frames), a UDP round trip where the protocol carries UDP, and a
// latency test against a probe that adds 150 ms, each shown in the server's log.
TEST_P(ProxyPeers, CarriesTrafficAndRefusesWrongCredentials) {
  const Destination to{"127.0.0.1", echo_.port()};

  if (!peer_.wrong.is_null()) {
    peer_.wrong["tag"] = "wrong";
    Engine engine(json::array({peer_.wrong}));
    ASSERT_EQ(engine.error(), "");
    auto refused = engine.run(tcpEcho(engine.outbound("wrong"), to, "hello", 2500ms));
    EXPECT_FALSE(refused.ok()) << "a wrong credential was accepted";
    EXPECT_EQ(echo_.tcpConnections(), 0);
    EXPECT_EQ(peer_.process->log().find(peer_.tcpProof), std::string::npos);
  }

  Engine engine(json::array({peer_.outbound}));
  ASSERT_EQ(engine.error(), "");
  Outbound& proxy = engine.outbound("proxy");
  std::string payload = randomText(300 * 1024);
  auto echoed = engine.run(tcpEcho(proxy, to, payload));
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_TRUE(*echoed == payload) << "echoed bytes differ";
  EXPECT_TRUE(peer_.process->waitForLog(peer_.tcpProof)) << peer_.process->log();
  EXPECT_EQ(echo_.tcpConnections(), 1);

  if (!peer_.udpProof.empty()) {
    auto reply = engine.run(udpEcho(proxy, to, "ping over udp"));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(*reply, "ping over udp");
    EXPECT_TRUE(peer_.process->waitForLog(peer_.udpProof)) << peer_.process->log();
    EXPECT_GE(echo_.udpPackets(), 1);
  } else {
    auto conn = engine.run(proxy.listenPacket(to));
    EXPECT_FALSE(conn.ok());
  }

  testing::ProbeServer probe(false, 150ms);
  auto target = parseProbeUrl(probe.url());
  ASSERT_TRUE(target.ok());
  auto delay = engine.run(latency(proxy, *target));
  ASSERT_TRUE(delay.ok()) << delay.error().message();
  EXPECT_GE(*delay, 150);
  EXPECT_EQ(probe.requests(), 1);
  EXPECT_TRUE(peer_.process->waitForLog("127.0.0.1:" + std::to_string(probe.port())));
}

// A server certificate from a CA the outbound does not know is refused; "insecure" accepts it.
TEST_P(ProxyPeers, TlsTrustsOnlyKnownCasUnlessInsecure) {
  if (!peer_.tls) GTEST_SKIP() << "no tls in this case";
  const Destination to{"127.0.0.1", echo_.port()};

  json unknownCa = peer_.outbound;
  unknownCa["tag"] = "unknown-ca";
  unknownCa["tls"].erase("certificate_path");
  json insecure = unknownCa;
  insecure["tag"] = "insecure";
  insecure["tls"]["insecure"] = true;
  Engine engine(json::array({unknownCa, insecure}));
  ASSERT_EQ(engine.error(), "");
  auto refused = engine.run(tcpEcho(engine.outbound("unknown-ca"), to, "hello"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("certificate verify failed"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(echo_.tcpConnections(), 0);
  auto accepted = engine.run(tcpEcho(engine.outbound("insecure"), to, "hello"));
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(*accepted, "hello");
}

// Fetches one HTTP reply from a server that sends the head and the body in separate pieces with
// pauses, as DNS-over-HTTPS servers do: plain, then inside TLS carried by the outbound (the
// resolver's path). The whole body arrives; a reply cut into chunks never stalls the reader.
awaitable<Result<std::string>> fetchBody(Stream& s) {
  std::string request = "GET /piece HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), kUseAwaitable);
  if (wec) co_return Error("write: " + wec.message());
  std::string buffer;
  auto [hec, headLength] =
      co_await asio::async_read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n", kUseAwaitable);
  if (hec) co_return Error("read head: " + hec.message());
  auto at = buffer.find("Content-Length: ");
  if (at == std::string::npos) co_return Error("no length in " + buffer.substr(0, headLength));
  std::size_t length = std::stoul(buffer.substr(at + 16));
  if (buffer.size() < headLength + length) {
    auto [bec, bn] = co_await asio::async_read(
        s, asio::dynamic_buffer(buffer),
        asio::transfer_exactly(headLength + length - buffer.size()), kUseAwaitable);
    if (bec) co_return Error("read body: " + bec.message());
  }
  co_return buffer.substr(headLength);
}

awaitable<Result<std::string>> splitReplyBody(Outbound& out, Destination to,
                                              asio::ssl::context* tls) {
  auto stream = co_await out.dialTcp(to);
  if (!stream.ok()) co_return stream.error();
  StreamPtr s = std::move(*stream);
  if (tls) {
    auto secure = std::make_unique<proxy::TlsStream>(std::move(s), *tls);
    secure->ssl().set_verify_mode(asio::ssl::verify_peer);
    secure->ssl().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    auto [ec] =
        co_await secure->ssl().async_handshake(asio::ssl::stream_base::client, kUseAwaitable);
    if (ec) co_return Error("tls handshake: " + ec.message());
    s = std::move(secure);
  }
  // Two requests on one connection: a kept connection goes on reading where the first ended.
  std::string bodies;
  for (int i = 0; i < 2; ++i) {
    auto body = co_await fetchBody(*s);
    if (!body.ok()) {
      s->close();
      co_return body.error();
    }
    bodies += *body;
  }
  s->close();
  co_return bodies;
}

TEST_P(ProxyPeers, RepliesWrittenInPiecesArriveWhole) {
  Engine engine(json::array({peer_.outbound}));
  ASSERT_EQ(engine.error(), "");
  asio::ssl::context client(asio::ssl::context::tls_client);
  client.load_verify_file(testing::testCa().caFile);
  // A short body in two pieces (a DNS answer), a long one in five, and a reply whose pieces
  // arrive together and are then followed by silence.
  struct Shape {
    int size, pieces;
    std::chrono::milliseconds pause;
  };
  for (bool tls : {false, true}) {
    for (auto [size, pieces, pause] :
         {Shape{61, 2, 60ms}, Shape{40000, 5, 60ms}, Shape{61, 2, 0ms}}) {
      SCOPED_TRACE(fmt::format("tls {} body {} in {} pieces, pause {} ms", tls, size, pieces,
                               pause.count()));
      std::string body = randomText(std::size_t(size));
      testing::SplitReplyServer server(tls, body, pieces, pause);
      const Destination to{"127.0.0.1", server.port()};
      auto got = engine.run(
          bounded(splitReplyBody(engine.outbound("proxy"), to, tls ? &client : nullptr), 5s));
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got == body + body) << "bodies differ";
      EXPECT_EQ(server.requests(), 2);
      EXPECT_TRUE(peer_.process->waitForLog("127.0.0.1:" + std::to_string(server.port())))
          << peer_.process->log();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ProxyPeers, ::testing::ValuesIn(peerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole path of a connection: the instance's socks inbound, a shadowsocks outbound whose
// "detour" is a SOCKS5 outbound, both real servers. The SOCKS server's log shows the
// shadowsocks server as its destination, and the traffic counters hold every byte.
TEST(ProxyChain, DetourAndTrafficCounters) {
  for (const char* binary : {"ss-server", "microsocks"}) {
    if (!testing::haveBinary(binary)) GTEST_SKIP() << binary << " is not installed";
  }
  testing::TempDir dir;
  EchoServer echo;
  Context c{dir.path(), echo.port()};
  Peer ss = ssServer(c, "aes-128-gcm");
  Peer socks = microsocks(c);
  ASSERT_TRUE(ss.process->started() && socks.process->started());
  json ssOut = ss.outbound;
  ssOut["detour"] = "hop";
  json hop = socks.outbound;
  hop["tag"] = "hop";
  json doc = {{"log", {{"level", "error"}}},
              {"inbounds", {{{"type", "socks"}, {"tag", "in"}, {"listen", "127.0.0.1"}}}},
              {"outbounds", {ssOut, hop}},
              {"route", {{"final", "proxy"}}}};
  auto options = readOptions(doc.dump());
  ASSERT_TRUE(options.ok()) << options.error().message();
  auto instance = Instance::create(std::move(*options), nullptr);
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  ASSERT_TRUE((*instance)->start().ok());
  uint16_t inPort = (*instance)->inboundPort("in");

  // A plain SOCKS5 client: no authentication, CONNECT to the echo server.
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), inPort));
  std::array<uint8_t, 2> choice{};
  asio::write(client, asio::buffer(std::array<uint8_t, 3>{5, 1, 0}));
  asio::read(client, asio::buffer(choice));
  ASSERT_EQ(choice[1], 0);
  std::array<uint8_t, 10> request = {
      5, 1, 0, 1, 127, 0, 0, 1, uint8_t(echo.port() >> 8), uint8_t(echo.port())};
  asio::write(client, asio::buffer(request));
  std::array<uint8_t, 10> reply{};
  asio::read(client, asio::buffer(reply));
  ASSERT_EQ(reply[1], 0);
  std::string payload = randomText(64 * 1024);
  asio::write(client, asio::buffer(payload));
  std::string got(payload.size(), '\0');
  asio::read(client, asio::buffer(got));
  EXPECT_TRUE(got == payload);
  client.close();

  EXPECT_TRUE(
      socks.process->waitForLog("connected to 127.0.0.1:" + std::to_string(ss.process->port())))
      << socks.process->log();
  EXPECT_TRUE(ss.process->waitForLog(ss.tcpProof)) << ss.process->log();
  // The relay counts a write once it completed, which may be just after the client read it.
  auto& traffic = (*instance)->traffic();
  for (int i = 0; i < 200 && traffic.downlinkTotal.load() < int64_t(payload.size()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(traffic.uplinkTotal.load(), int64_t(payload.size()));
  EXPECT_GE(traffic.downlinkTotal.load(), int64_t(payload.size()));
}

// ---- the HTTP/2 transports on their own ----

// Opens the "grpc" or "http" transport to 127.0.0.1:port through a direct outbound.
awaitable<Result<StreamPtr>> openH2(Outbound& direct, uint16_t port, json transport, bool tls) {
  const Destination server{"127.0.0.1", port};
  auto tcp = co_await direct.dialTcp(server);
  if (!tcp.ok()) co_return tcp.error();
  StreamPtr s = std::move(*tcp);
  if (tls) {
    json options = tlsOptions();
    options["alpn"] = {"h2"};
    std::string unsupported;
    auto client = proxy::TlsClient::create(FieldReader(&options, "tls"), "127.0.0.1", unsupported);
    auto secure = co_await client->handshake(std::move(s));
    if (!secure.ok()) co_return secure.error();
    s = std::move(*secure);
  }
  FieldReader fields(&transport, "transport");
  proxy::H2Options h2 =
      transport["type"] == "grpc" ? proxy::readGrpcOptions(fields) : proxy::readHttpOptions(fields);
  co_return co_await proxy::h2Open(std::move(s), h2, "127.0.0.1", tls);
}

// Writes `payload` in pieces of varied sizes (one byte, a frame's worth, more than one gRPC
// message holds) while reading the echo; then ends the request and reads to its end.
awaitable<Result<std::string>> echoInPieces(Stream& s, const std::string& payload) {
  auto writer = [&]() -> awaitable<error_code> {
    const std::size_t sizes[] = {1, 1000, 16384, 70000, 300000, 7};
    std::size_t at = 0;
    for (int i = 0; at < payload.size(); ++i) {
      std::size_t n = std::min(sizes[i % std::size(sizes)], payload.size() - at);
      auto [ec, w] =
          co_await asio::async_write(s, asio::buffer(payload.data() + at, n), kUseAwaitable);
      if (ec) co_return ec;
      at += n;
    }
    s.shutdownWrite();
    co_return error_code();
  };
  auto reader = [&]() -> awaitable<std::pair<error_code, std::string>> {
    std::string got;
    std::vector<char> chunk(50000);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kUseAwaitable);
      got.append(chunk.data(), n);
      if (ec) co_return std::pair{ec, got};
    }
  };
  auto [wec, read] = co_await (writer() && reader());
  if (wec) co_return Error("write: " + wec.message());
  if (read.first != asio::error::eof) co_return Error("read: " + read.first.message());
  co_return read.second;
}

awaitable<Result<std::string>> h2Echo(Outbound& direct, uint16_t port, json transport, bool tls,
                                      std::string payload) {
  auto s = co_await openH2(direct, port, std::move(transport), tls);
  if (!s.ok()) co_return s.error();
  auto got = co_await echoInPieces(**s, payload);
  (*s)->close();
  co_return got;
}

// The gun framing against Python's gRPC library, which echoes every Hunk: 1.5 MB in writes of
// varied sizes comes back byte for byte, over TLS and over plain TCP; ending our side ends the
// call, whose OK status reads as the end of the stream.
TEST(GrpcTransport, EchoIsByteExactBothWays) {
  testing::TempDir dir;
  Engine engine(json::array({{{"type", "direct"}, {"tag", "direct"}}}));
  ASSERT_EQ(engine.error(), "");
  std::string payload = randomText(1500 * 1000);
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    uint16_t port = testing::freePort();
    std::vector<std::string> argv = {
        "/usr/bin/python3", kGunPeer,       "--port", std::to_string(port),
        "--service",        "quill.Tunnel", "--echo"};
    if (tls) {
      argv.insert(argv.end(), {"--cert", quillnet::testing::hostPath(testing::testCa().certFile),
                               "--key", quillnet::testing::hostPath(testing::testCa().keyFile)});
    }
    PeerProcess peer(argv, dir.path() / (tls ? "gun-tls.log" : "gun.log"), port);
    ASSERT_TRUE(peer.started()) << peer.log();
    json transport = {{"type", "grpc"}, {"service_name", "quill.Tunnel"}};
    auto got =
        engine.run(bounded(h2Echo(engine.outbound("direct"), port, transport, tls, payload), 20s));
    ASSERT_TRUE(got.ok()) << got.error().message() << "\n" << peer.log();
    EXPECT_EQ(got->size(), payload.size());
    EXPECT_TRUE(*got == payload) << "echoed bytes differ";
    EXPECT_TRUE(peer.waitForLog(fmt::format("echo call ended after {} bytes", payload.size())))
        << peer.log();

    // A service the server does not have: the call ends with gRPC's UNIMPLEMENTED.
    json other = {{"type", "grpc"}, {"service_name", "other.Tunnel"}};
    auto refused =
        engine.run(bounded(h2Echo(engine.outbound("direct"), port, other, tls, "hi"), 5s));
    ASSERT_FALSE(refused.ok());
    // Whichever of our write and read meets the end first reports it.
    EXPECT_TRUE(refused.error().message().ends_with(": grpc: the call ended with status 12"))
        << refused.error().message();
  }
}

// v2ray answers a request for another path or host with 404; the stream says so.
TEST(Http2Transport, WrongPathOrHostReadsAsTheStatus) {
  if (!testing::haveBinary("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  testing::TempDir dir;
  EchoServer echo;
  Context c{dir.path(), echo.port()};
  Peer p = v2ray(c, "vless", kVlessUsers, "h2+tls", vlessOut(), nullptr);
  ASSERT_TRUE(p.process->started());
  for (auto [field, value] : {std::pair{"path", "/elsewhere"}, std::pair{"host", "other.test"}}) {
    SCOPED_TRACE(field);
    json out = p.outbound;
    out["transport"][field] = value;
    Engine engine(json::array({out}));
    ASSERT_EQ(engine.error(), "");
    const Destination to{"127.0.0.1", echo.port()};
    auto refused = engine.run(tcpEcho(engine.outbound("proxy"), to, "hi"));
    ASSERT_FALSE(refused.ok());
    // The request leaves without waiting for the answer, so a write may meet it first.
    EXPECT_TRUE(refused.error().message().ends_with(": http2: the server answered status 404"))
        << refused.error().message();
    EXPECT_EQ(echo.tcpConnections(), 0);
  }
}

// A server that accepts and never answers: the dial ends with the connect time-out.
TEST(ProxyChain, HandshakeThatNeverAnswersTimesOut) {
  testing::SilentServer silent;
  json out = {{"type", "trojan"},      {"tag", "proxy"},
              {"server", "127.0.0.1"}, {"server_port", silent.port()},
              {"password", "pw"},      {"connect_timeout", "300ms"},
              {"tls", tlsOptions()}};
  Engine engine(json::array({out}));
  ASSERT_EQ(engine.error(), "");
  const Destination to{"127.0.0.1", 9};
  auto start = std::chrono::steady_clock::now();
  auto stream = engine.run(engine.outbound("proxy").dialTcp(to));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message(),
            "dial 127.0.0.1:" + std::to_string(silent.port()) + ": connect timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace quillnet::engine
