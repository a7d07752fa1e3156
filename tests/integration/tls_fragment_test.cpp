// "tls_fragment" against v2ray's TLS inbound, watched on the wire: tcpdump on loopback, filtered
// to the server's port, shows the ClientHello arriving in several TCP segments, and the
// connection then carries traffic, so the server put the hello back together.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/instance.h"
#include "engine/options.h"
#include "engine/test_support.h"
#include "tests/integration/proxy_peers.h"

namespace quillnet::engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A TCP segment on the wire, as the capture saw it.
struct Segment {
  uint16_t srcPort = 0, dstPort = 0;
  std::string payload;
};

// tcpdump writing the TCP packets to and from `port` on loopback into a file.
class Capture {
 public:
  Capture(const std::filesystem::path& dir, uint16_t port) : file_(dir / "capture.pcap") {
    auto log = dir / "tcpdump.log";
    pid_ = fork();
    if (pid_ == 0) {
      std::FILE* out = std::fopen(log.c_str(), "w");
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
      std::string filter = "tcp port " + std::to_string(port);
      execlp("tcpdump", "tcpdump", "-i", "lo", "-n", "-U", "--immediate-mode", "-w", file_.c_str(),
             filter.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Packets count from the moment it says it listens.
    for (int i = 0; i < 500 && !listening_; ++i) {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      listening_ = text.find("listening on") != std::string::npos;
      if (!listening_) std::this_thread::sleep_for(10ms);
    }
  }
  ~Capture() { stop(); }
  bool listening() const { return listening_; }

  // Stops the capture and reads the segments that carry bytes, in order.
  std::vector<Segment> stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::ifstream in(file_, std::ios::binary);
    std::string pcap((std::istreambuf_iterator<char>(in)), {});
    std::vector<Segment> out;
    if (pcap.size() < 24) return out;
    auto u8 = [&](std::size_t at) { return uint8_t(pcap[at]); };
    auto le32 = [&](std::size_t at) {
      return uint32_t(u8(at)) | uint32_t(u8(at + 1)) << 8 | uint32_t(u8(at + 2)) << 16 |
             uint32_t(u8(at + 3)) << 24;
    };
    auto be16 = [&](std::size_t at) { return uint16_t(u8(at) << 8 | u8(at + 1)); };
    // Loopback captures carry an Ethernet header, or a cooked one on some systems.
    const uint32_t link = le32(20);
    const std::size_t linkHeader = link == 1 ? 14 : link == 113 ? 16 : link == 276 ? 20 : 0;
    for (std::size_t at = 24; at + 16 <= pcap.size();) {
      const std::size_t length = le32(at + 8), ip = at + 16 + linkHeader;
      at += 16 + length;
      if (linkHeader == 0 || at > pcap.size() || (u8(ip) >> 4) != 4 || u8(ip + 9) != 6) continue;
      const std::size_t ipHeader = (u8(ip) & 15) * 4, tcp = ip + ipHeader;
      const std::size_t tcpHeader = (u8(tcp + 12) >> 4) * 4;
      const std::size_t payload = be16(ip + 2) - ipHeader - tcpHeader;
      if (payload == 0) continue;
      out.push_back({be16(tcp), be16(tcp + 2), pcap.substr(tcp + tcpHeader, payload)});
    }
    return out;
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

// The ClientHello is the first flight of a connection: the client's segments before the server
// first answered.
std::vector<std::string> helloSegments(const std::vector<Segment>& segments, uint16_t server) {
  std::vector<std::string> out;
  for (const auto& s : segments) {
    if (s.srcPort == server) break;
    if (s.dstPort == server) out.push_back(s.payload);
  }
  return out;
}

TEST(TlsFragment, HelloInSeveralSegmentsAndTheHandshakeCompletes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to capture";
  for (const char* binary : {"v2ray", "tcpdump"}) {
    if (!testing::haveBinary(binary)) GTEST_SKIP() << binary << " is not installed";
  }
  testing::TempDir dir;
  testing::EchoServer echo;
  const uint16_t port = testing::freePort();
  json config = {{"log", {{"loglevel", "warning"}}},
                 {"inbounds",
                  {{{"listen", "127.0.0.1"},
                    {"port", port},
                    {"protocol", "trojan"},
                    {"settings", {{"clients", {{{"password", "fragment-pw"}}}}}},
                    {"streamSettings",
                     {{"network", "tcp"},
                      {"security", "tls"},
                      {"tlsSettings",
                       {{"certificates",
                         {{{"certificateFile", testing::testCa().certFile},
                           {"keyFile", testing::testCa().keyFile}}}}}}}}}}},
                 {"outbounds", {{{"protocol", "freedom"}}}}};
  std::ofstream(dir.path() / "v2ray.json") << config.dump();
  testing::PeerProcess server({"v2ray", "-config", (dir.path() / "v2ray.json").string()},
                              dir.path() / "v2ray.out", port);
  ASSERT_TRUE(server.started());

  Capture capture(dir.path(), port);
  ASSERT_TRUE(capture.listening());
  json outbound = {{"type", "trojan"},
                   {"tag", "proxy"},
                   {"server", "127.0.0.1"},
                   {"server_port", port},
                   {"password", "fragment-pw"},
                   {"tls",
                    {{"enabled", true},
                     {"server_name", "127.0.0.1"},
                     {"certificate_path", testing::testCa().caFile}}},
                   {"tls_fragment", {{"enabled", true}, {"size", "20-40"}, {"sleep", "1ms"}}}};
  auto options = readOptions(json{{"outbounds", {outbound}}}.dump());
  ASSERT_TRUE(options.ok()) << options.error().message();
  auto instance = Instance::create(std::move(*options), nullptr);
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  ASSERT_TRUE((*instance)->start().ok());
  auto echoed = asio::co_spawn(
      (*instance)->context().io,
      [](Outbound* out, uint16_t echoPort) -> awaitable<std::string> {
        const Destination to{"127.0.0.1", echoPort};
        auto stream = co_await out->dialTcp(to);
        if (!stream.ok()) co_return "dial: " + stream.error().message();
        std::string sent = "through a fragmented hello", got(sent.size(), '\0');
        auto [wec, wn] = co_await asio::async_write(**stream, asio::buffer(sent), kUseAwaitable);
        auto [rec, rn] = co_await asio::async_read(**stream, asio::buffer(got), kUseAwaitable);
        (*stream)->close();
        if (wec || rec) co_return "echo failed";
        co_return got;
      }((*instance)->outbound("proxy"), echo.port()),
      asio::use_future);
  ASSERT_EQ(echoed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(echoed.get(), "through a fragmented hello");
  (*instance)->close();

  auto hello = helloSegments(capture.stop(), port);
  ASSERT_GE(hello.size(), 2u);
  ASSERT_GE(hello[0].size(), 5u);
  EXPECT_EQ(uint8_t(hello[0][0]), 22) << "a handshake record";
  const std::size_t record = 5 + (std::size_t(uint8_t(hello[0][3])) << 8 | uint8_t(hello[0][4]));
  std::size_t total = 0;
  for (const auto& s : hello) {
    EXPECT_LE(s.size(), 40u);
    total += s.size();
  }
  EXPECT_EQ(total, record);
  EXPECT_GE(hello.size(), record / 40);
}

}  // namespace
}  // namespace quillnet::engine
