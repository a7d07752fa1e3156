// The "quic" transport against v2ray's "quic" stream setting (QUIC version 1 with TLS 1.3 inside,
// packet "security" and "header" at "none"): vless, vmess and trojan carried over it, with the
// server's certificate checked against the test CA, and the ways a dial fails. Every case that
// carries traffic proves it on v2ray's side (its access log).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "engine/test_support.h"
#include "tests/integration/proxy_peers.h"

namespace quillnet::engine {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;
using testing::EchoServer;
using testing::Engine;
using testing::PeerProcess;
using testing::randomText;
using testing::tcpEcho;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kWrongUuid = "b831381d-6324-4d53-ad4f-8cda48b30812";

// A v2ray server with one inbound of `protocol` over QUIC on a UDP port. v2ray's QUIC listens on
// UDP only, so a second inbound, on TCP, shows when the server is up.
struct QuicServer {
  std::unique_ptr<PeerProcess> process;
  uint16_t port = 0;
};

QuicServer v2rayQuic(const std::filesystem::path& dir, const std::string& protocol,
                     const json& settings, const json& alpn = nullptr) {
  QuicServer server;
  server.port = testing::freePort();
  uint16_t ready = testing::freePort();
  json tls = {{"certificates",
               {{{"certificateFile", quillnet::testing::hostPath(testing::testCa().certFile)},
                 {"keyFile", quillnet::testing::hostPath(testing::testCa().keyFile)}}}}};
  if (!alpn.is_null()) tls["alpn"] = alpn;
  json config = {{"log",
                  {{"access", quillnet::testing::hostPath(dir / "access.log")},
                   {"error", quillnet::testing::hostPath(dir / "error.log")},
                   {"loglevel", "debug"}}},
                 {"inbounds",
                  {{{"listen", "127.0.0.1"},
                    {"port", server.port},
                    {"protocol", protocol},
                    {"settings", settings},
                    {"streamSettings",
                     {{"network", "quic"},
                      {"quicSettings", {{"security", "none"}, {"header", {{"type", "none"}}}}},
                      {"security", "tls"},
                      {"tlsSettings", tls}}}},
                   {{"listen", "127.0.0.1"},
                    {"port", ready},
                    {"protocol", "dokodemo-door"},
                    {"settings", {{"address", "127.0.0.1"}, {"port", 9}, {"network", "tcp"}}}}}},
                 {"outbounds", {{{"protocol", "freedom"}}}}};
  auto path = dir / "v2ray.json";
  std::ofstream(path) << config.dump(2);
  server.process = std::make_unique<PeerProcess>(
      std::vector<std::string>{"v2ray", "-config", path.string()}, dir / "v2ray.out", ready);
  // v2ray names each destination it carried in its access log.
  server.process->setLogFile(dir / "access.log");
  return server;
}

json quicOutbound(json protocol, uint16_t port) {
  protocol["tag"] = "proxy";
  protocol["server"] = "127.0.0.1";
  protocol["server_port"] = port;
  protocol["tls"] = {{"enabled", true},
                     {"server_name", "127.0.0.1"},
                     {"certificate_path", testing::testCa().caFile}};
  protocol["transport"] = {{"type", "quic"}};
  return protocol;
}

// Writes `words`, ends the stream's writes and reads the reply of the same length.
awaitable<Result<std::string>> lastWords(Outbound& out, Destination to, std::string words) {
  auto stream = co_await out.dialTcp(to);
  if (!stream.ok()) co_return stream.error();
  StreamPtr s = std::move(*stream);
  auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(words), kUseAwaitable);
  if (wec) co_return Error("write: " + wec.message());
  s->shutdownWrite();
  std::string got(words.size(), '\0');
  auto [rec, rn] = co_await asio::async_read(*s, asio::buffer(got), kUseAwaitable);
  if (rec) co_return Error("read: " + rec.message());
  co_return got;
}

struct QuicCase {
  const char* name;
  const char* protocol;
  json settings;     // the inbound's
  json client;       // the outbound's protocol fields
  json wrongClient;  // the same with a wrong credential
};

std::vector<QuicCase> quicCases() {
  const json vmessUsers = {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}};
  auto vmess = [](const char* uuid) {
    return json{{"type", "vmess"}, {"uuid", uuid}, {"security", "aes-128-gcm"}, {"alter_id", 0}};
  };
  return {
      {"Vless",
       "vless",
       {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}},
       {{"type", "vless"}, {"uuid", kUuid}},
       {{"type", "vless"}, {"uuid", kWrongUuid}}},
      {"Vmess", "vmess", vmessUsers, vmess(kUuid), vmess(kWrongUuid)},
      {"Trojan",
       "trojan",
       {{"clients", {{{"password", "secret-pw"}}}}},
       {{"type", "trojan"}, {"password", "secret-pw"}},
       {{"type", "trojan"}, {"password", "wrong-pw"}}},
  };
}

class QuicPeers : public ::testing::TestWithParam<QuicCase> {
 protected:
  void SetUp() override {
    if (!testing::haveBinary("v2ray")) GTEST_SKIP() << "v2ray is not installed";
    server_ = v2rayQuic(dir_.path(), GetParam().protocol, GetParam().settings);
    ASSERT_TRUE(server_.process->started()) << "v2ray did not start";
  }

  std::string proof() const { return fmt::format("accepted tcp:127.0.0.1:{}", echo_.port()); }

  testing::TempDir dir_;
  EchoServer echo_;
  QuicServer server_;
};

// Per protocol: a wrong credential is refused and nothing reaches the destination; then 3 MB
// (many packets, more than the first flow-control windows) comes back byte for byte, four
// streams at once each carry their own bytes, and a reply still comes after the end of our writes
// (which v2ray would take for the end of the exchange, were it sent as the stream's FIN).
TEST_P(QuicPeers, CarriesStreamsAndRefusesWrongCredentials) {
  const Destination to{"127.0.0.1", echo_.port()};
  {
    json wrong = quicOutbound(GetParam().wrongClient, server_.port);
    Engine engine(json::array({wrong}));
    ASSERT_EQ(engine.error(), "");
    auto refused = engine.run(tcpEcho(engine.outbound("proxy"), to, "hello", 2500ms));
    EXPECT_FALSE(refused.ok()) << "a wrong credential was accepted";
    EXPECT_EQ(echo_.tcpConnections(), 0);
    EXPECT_EQ(server_.process->log().find(proof()), std::string::npos);
  }

  Engine engine(json::array({quicOutbound(GetParam().client, server_.port)}));
  ASSERT_EQ(engine.error(), "");
  Outbound& proxy = engine.outbound("proxy");
  std::string payload = randomText(3 * 1024 * 1024);
  auto echoed = engine.run(tcpEcho(proxy, to, payload, 20s));
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_TRUE(*echoed == payload) << "echoed bytes differ";
  EXPECT_TRUE(server_.process->waitForLog(proof())) << server_.process->log();
  EXPECT_EQ(echo_.tcpConnections(), 1);

  auto four = [&]() -> awaitable<std::vector<Result<std::string>>> {
    auto [a, b, c, d] =
        co_await (tcpEcho(proxy, to, "first", 10s) && tcpEcho(proxy, to, "second", 10s) &&
                  tcpEcho(proxy, to, "third", 10s) && tcpEcho(proxy, to, "fourth", 10s));
    co_return std::vector<Result<std::string>>{a, b, c, d};
  };
  auto results = engine.run(four());
  const char* expected[] = {"first", "second", "third", "fourth"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().message();
    EXPECT_EQ(*results[i], expected[i]);
  }
  EXPECT_EQ(echo_.tcpConnections(), 5);

  auto ended = engine.run(testing::bounded(lastWords(proxy, to, "last words"), 10s));
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_EQ(*ended, "last words");
}

INSTANTIATE_TEST_SUITE_P(V2ray, QuicPeers, ::testing::ValuesIn(quicCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class QuicDial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveBinary("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  }

  const QuicCase vless_ = quicCases().front();
  testing::TempDir dir_;
  EchoServer echo_;
};

// The server's certificate is checked as over TCP: a CA the outbound does not know and a name
// the certificate does not carry are refused before any stream opens; "insecure" accepts both.
TEST_F(QuicDial, VerifiesTheServerCertificate) {
  QuicServer server = v2rayQuic(dir_.path(), vless_.protocol, vless_.settings);
  ASSERT_TRUE(server.process->started());
  const Destination to{"127.0.0.1", echo_.port()};

  json unknownCa = quicOutbound(vless_.client, server.port);
  unknownCa["tag"] = "unknown-ca";
  unknownCa["tls"].erase("certificate_path");
  json otherName = quicOutbound(vless_.client, server.port);
  otherName["tag"] = "other-name";
  otherName["tls"]["server_name"] = "other.test";
  json insecure = otherName;
  insecure["tag"] = "insecure";
  insecure["tls"].erase("certificate_path");
  insecure["tls"]["insecure"] = true;
  Engine engine(json::array({unknownCa, otherName, insecure}));
  ASSERT_EQ(engine.error(), "");
  for (const char* tag : {"unknown-ca", "other-name"}) {
    auto refused = engine.run(tcpEcho(engine.outbound(tag), to, "hello"));
    ASSERT_FALSE(refused.ok()) << tag;
    EXPECT_NE(refused.error().message().find("quic handshake: certificate verify failed"),
              std::string::npos)
        << tag << ": " << refused.error().message();
  }
  EXPECT_EQ(echo_.tcpConnections(), 0);
  auto accepted = engine.run(tcpEcho(engine.outbound("insecure"), to, "hello"));
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(*accepted, "hello");
}

// A server that agrees to none of the offered protocols (ALPN) refuses the handshake, and the
// dial says so; the document's "alpn" is what is offered.
TEST_F(QuicDial, OffersTheDocumentsAlpn) {
  QuicServer server = v2rayQuic(dir_.path(), vless_.protocol, vless_.settings, {"h3"});
  ASSERT_TRUE(server.process->started());
  const Destination to{"127.0.0.1", echo_.port()};

  json plain = quicOutbound(vless_.client, server.port);
  plain["tag"] = "default-alpn";
  json h3 = quicOutbound(vless_.client, server.port);
  h3["tag"] = "h3";
  h3["tls"]["alpn"] = {"h3"};
  Engine engine(json::array({plain, h3}));
  ASSERT_EQ(engine.error(), "");
  auto refused = engine.run(tcpEcho(engine.outbound("default-alpn"), to, "hello"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("quic handshake"), std::string::npos)
      << refused.error().message();
  auto accepted = engine.run(tcpEcho(engine.outbound("h3"), to, "hello"));
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(*accepted, "hello");
}

// Takes one TCP connection and counts what arrives until its end.
class Sink {
 public:
  Sink() {
    thread_ = std::thread([this] {
      error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      std::array<char, 64 * 1024> buffer;
      while (!ec) received_ += socket.read_some(asio::buffer(buffer), ec);
      done_.set_value();
    });
  }
  ~Sink() {
    if (thread_.joinable()) {
      acceptor_.close();
      thread_.join();
    }
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // What arrived, once the connection ended (or what had by then after 10 s).
  std::size_t received() {
    done_.get_future().wait_for(10s);
    return received_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::atomic<std::size_t> received_{0};
  std::promise<void> done_;
  std::thread thread_;
};

awaitable<Result<std::size_t>> writeAndClose(Outbound& out, Destination to, std::string data) {
  auto stream = co_await out.dialTcp(to);
  if (!stream.ok()) co_return stream.error();
  auto [ec, n] = co_await asio::async_write(**stream, asio::buffer(data), kUseAwaitable);
  (*stream)->close();
  if (ec) co_return Error("write: " + ec.message());
  co_return n;
}

// A stream closed right after its last write still delivers all of it, as a TCP socket's close
// does: the bytes that were still in the send buffer go out, then the FIN.
TEST_F(QuicDial, ClosingAStreamLosesNoWrittenBytes) {
  QuicServer server = v2rayQuic(dir_.path(), vless_.protocol, vless_.settings);
  ASSERT_TRUE(server.process->started());
  Sink sink;
  Engine engine(json::array({quicOutbound(vless_.client, server.port)}));
  ASSERT_EQ(engine.error(), "");
  std::string data = randomText(2 * 1024 * 1024);
  auto written =
      engine.run(writeAndClose(engine.outbound("proxy"), {"127.0.0.1", sink.port()}, data));
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(sink.received(), data.size());
}

// A UDP port that takes the packets and never answers: the dial ends at the connect time-out
// with the outbound's usual words, and the next dial is not held up by the first.
TEST_F(QuicDial, ServerThatDoesNotAnswerTimesOut) {
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  json out = quicOutbound(vless_.client, silent.local_endpoint().port());
  out["connect_timeout"] = "1s";
  Engine engine(json::array({out}));
  ASSERT_EQ(engine.error(), "");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed =
        engine.run(tcpEcho(engine.outbound("proxy"), {"127.0.0.1", echo_.port()}, "hello", 10s));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              fmt::format("dial 127.0.0.1:{}: connect timed out", silent.local_endpoint().port()));
  }
  EXPECT_GT(silent.available(), 0u) << "no packet reached the silent server";
  EXPECT_EQ(echo_.tcpConnections(), 0);
}

}  // namespace
}  // namespace quillnet::engine
