// Servers that stop answering or drop their connections while the engine tests or carries
// through them: latency tests end with a clear failure at their limit, the instance stays up
// and closes promptly.

#include <gtest/gtest.h>

#include <array>

#include "engine/instance.h"
#include "engine/service.h"
#include "engine/test_support.h"
#include "enginebridge/service.h"

namespace quillnet::engine {
namespace {

using namespace std::chrono_literals;

// A TCP server on loopback that either holds every connection open and never answers, or
// closes each one as soon as it is accepted.
class BrokenServer {
 public:
  explicit BrokenServer(bool silent) : silent_(silent) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BrokenServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      if (silent_) {
        auto held = std::make_shared<tcp::socket>(std::move(socket));
        read(held);
      }
      accept();
    });
  }
  // Reads and drops whatever arrives, so that the peer's writes never block.
  void read(std::shared_ptr<tcp::socket> socket) {
    socket->async_read_some(asio::buffer(sink_), [this, socket](error_code ec, std::size_t) {
      if (!ec) read(socket);
    });
  }

  bool silent_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::array<char, 4096> sink_{};
  std::thread thread_;
  uint16_t port_ = 0;
};

struct ProxyCase {
  const char* name;
  std::string outbound;  // "@PORT@" stands for the broken server's port
  friend void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }
};

std::string withPort(std::string text, uint16_t port) {
  const std::string mark = "@PORT@";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
    text.replace(at, mark.size(), std::to_string(port));
  }
  return text;
}

class BrokenProxyTest : public ::testing::TestWithParam<ProxyCase> {
 protected:
  void SetUp() override { testing::setupEngineForTest(dir_.path()); }

  void setLimit(std::chrono::milliseconds limit) {
    auto options = currentSetup();
    options.urlTestTimeout = limit;
    ASSERT_TRUE(setup(options).ok());
  }

  // Starts an instance whose only "auto" member goes through the case's outbound to `server`
  // (the probe itself points there too), waits for the start's test to fail and returns the
  // failure logged.
  std::string failedProbe(const BrokenServer& server) {
    std::string port = std::to_string(server.port());
    std::string document =
        R"({"log": {"level": "debug"}, "outbounds": [{"type": "block", "tag": "block"}, )" +
        withPort(GetParam().outbound, server.port()) +
        R"(, {"type": "urltest", "tag": "auto", "outbounds": ["m"], "url": "http://127.0.0.1:)" +
        port + R"(/"}]})";
    auto service = enginebridge::NewServiceNoPI(document, &sink_);
    EXPECT_TRUE(service.ok()) << service.error().message();
    if (!service.ok()) return "";
    EXPECT_TRUE((*service)->start().ok());
    std::string failure;
    for (int i = 0; i < 500 && failure.empty(); ++i) {
      for (const auto& line : sink_.lines()) {
        if (line.starts_with("outbound/m: url test")) failure = line;
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE((*service)->instance().history().load("m").has_value());
    (*service)->close();
    return failure;
  }

  testing::TempDir dir_;
  testing::RecordingSink sink_;
};

// The protocol's stream gives up its pending reads when the probe's limit cancels them; one that
// did not would hold the test, and the instance's close, for ever.
TEST_P(BrokenProxyTest, SilentServerFailsAtTheLimit) {
  setLimit(400ms);
  BrokenServer silent(/*silent=*/true);
  EXPECT_EQ(failedProbe(silent), "outbound/m: url test failed: url test timed out");
}

// A dropped connection fails the probe at once with the cause (a write or a read that met the
// closed connection, depending on which came first), never by waiting for the limit.
TEST_P(BrokenProxyTest, DroppingServerFailsWithTheCause) {
  setLimit(5s);
  BrokenServer dropping(/*silent=*/false);
  std::string failure = failedProbe(dropping);
  EXPECT_TRUE(failure.starts_with("outbound/m: url test failed: ")) << failure;
  EXPECT_EQ(failure.find("timed out"), std::string::npos) << failure;
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, BrokenProxyTest,
    ::testing::Values(
        ProxyCase{"Direct", R"({"type": "direct", "tag": "m"})"},
        ProxyCase{"Shadowsocks",
                  R"({"type": "shadowsocks", "tag": "m", "server": "127.0.0.1",
                      "server_port": @PORT@, "method": "aes-128-gcm", "password": "pw"})"},
        ProxyCase{"Trojan",
                  R"({"type": "trojan", "tag": "m", "server": "127.0.0.1",
                      "server_port": @PORT@, "password": "pw",
                      "tls": {"enabled": true, "insecure": true}})"},
        ProxyCase{"Vless",
                  R"({"type": "vless", "tag": "m", "server": "127.0.0.1", "server_port": @PORT@,
                      "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"})"},
        ProxyCase{"Vmess",
                  R"({"type": "vmess", "tag": "m", "server": "127.0.0.1", "server_port": @PORT@,
                      "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"})"},
        ProxyCase{"Socks",
                  R"({"type": "socks", "tag": "m", "server": "127.0.0.1", "server_port": @PORT@})"},
        ProxyCase{"Http",
                  R"({"type": "http", "tag": "m", "server": "127.0.0.1", "server_port": @PORT@})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillnet::engine

namespace quillnet::engine {
namespace {

// Members that all refuse at once (blocked, or a server outbound the engine cannot build) end a
// group test without any wait; the test must still complete, and the instance must close.
TEST(RefusingMembersTest, GroupTestCompletesAndTheInstanceCloses) {
  testing::TempDir dir;
  testing::setupEngineForTest(dir.path());
  testing::RecordingSink sink;
  std::string document = R"({"log": {"level": "debug"}, "outbounds": [
      {"type": "block", "tag": "a"}, {"type": "block", "tag": "b"},
      {"type": "urltest", "tag": "auto", "outbounds": ["a", "b"],
       "url": "http://127.0.0.1:9/"}]})";
  auto service = enginebridge::NewServiceNoPI(document, &sink);
  ASSERT_TRUE(service.ok()) << service.error().message();
  ASSERT_TRUE((*service)->start().ok());
  // A requested test waits for the run in progress, so it returns only once both ended.
  ASSERT_TRUE((*service)->instance().urlTestGroupAndWait("auto").ok());
  int failures = 0;
  for (const auto& line : sink.lines()) {
    failures += line.ends_with(": url test failed: blocked") ? 1 : 0;
  }
  EXPECT_GE(failures, 2);
  (*service)->close();
}

}  // namespace
}  // namespace quillnet::engine
