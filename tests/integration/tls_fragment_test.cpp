// "tls_fragment" against v2ray's TLS inbound, watched on the wire: tcpdump on loopback, filtered
// to the server's port, shows the ClientHello arriving in several TCP segments, and the
// connection then carries traffic, so the server put the hello back together.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/instance.h"
#include "engine/options.h"
#include "engine/test_support.h"
#include "tests/integration/capture.h"
#include "tests/integration/proxy_peers.h"

namespace quillnet::engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The ClientHello is the first flight of a connection: the client's segments before the server
// first answered.
std::vector<std::string> helloSegments(const std::vector<quillnet::testing::Packet>& segments,
                                       uint16_t server) {
  std::vector<std::string> out;
  for (const auto& s : segments) {
    // The list is read in the order given, and the first segment from the server's port ends the
    // hello, so later client flights never count towards its length.
    if (s.srcPort == server) break;
    if (s.dstPort == server) out.push_back(s.payload);
  }
  return out;
}

TEST(TlsFragment, HelloInSeveralSegmentsAndTheHandshakeCompletes) {
  for (const char* binary : {"v2ray", "tcpdump"}) {
    if (!testing::haveBinary(binary)) GTEST_SKIP() << binary << " is not installed";
  }
  testing::TempDir dir;
  testing::EchoServer echo;
  const uint16_t port = testing::freePort();
  json config = {
      {"log", {{"loglevel", "warning"}}},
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
              {{{"certificateFile", quillnet::testing::hostPath(testing::testCa().certFile)},
                {"keyFile", quillnet::testing::hostPath(testing::testCa().keyFile)}}}}}}}}}}},
      {"outbounds", {{{"protocol", "freedom"}}}}};
  // The temporary stream closes at the end of the statement, so the config is fully on disk before
  // v2ray starts and reads it.
  std::ofstream(dir.path() / "v2ray.json") << config.dump();
  testing::PeerProcess server({"v2ray", "-config", (dir.path() / "v2ray.json").string()},
                              dir.path() / "v2ray.out", port);
  ASSERT_TRUE(server.started());

  // Opened before the engine dials, since a hello sent before tcpdump listens would be missing
  // from the result.
  quillnet::testing::Capture capture(dir.path(), "lo", "tcp port " + std::to_string(port));
  // Only a refusal for lack of rights skips the test; a capture that fails for another reason
  // fails the assert below.
  if (!capture.listening() && capture.log().find("permission") != std::string::npos) {
    GTEST_SKIP() << "tcpdump may not capture here (root only): " << capture.log();
  }
  ASSERT_TRUE(capture.listening()) << capture.log();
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
  // The coroutine takes its inputs as parameters, not captures: parameters are copied into its
  // frame, while the lambda object is a temporary that is gone before the coroutine ends.
  auto echoed = asio::co_spawn(
      (*instance)->context().io,
      [](Outbound* out, uint16_t echoPort) -> awaitable<std::string> {
        const Destination to{"127.0.0.1", echoPort};
        auto stream = co_await out->dialTcp(to);
        if (!stream.ok()) co_return "dial: " + stream.error().message();
        // The read completes only when the buffer is full, so it is sized to the text sent. A
        // shorter reply ends in an error and "echo failed".
        std::string sent = "through a fragmented hello", got(sent.size(), '\0');
        auto [wec, wn] = co_await asio::async_write(**stream, asio::buffer(sent), kUseAwaitable);
        auto [rec, rn] = co_await asio::async_read(**stream, asio::buffer(got), kUseAwaitable);
        (*stream)->close();
        if (wec || rec) co_return "echo failed";
        co_return got;
      }((*instance)->outbound("proxy"), echo.port()),
      asio::use_future);
  // The limit turns a stalled handshake into a failure, where get() alone would block for good.
  ASSERT_EQ(echoed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(echoed.get(), "through a fragmented hello");
  (*instance)->close();

  auto hello = helloSegments(capture.stop(), port);
  ASSERT_GE(hello.size(), 2u);
  // The first segment must hold the whole 5-byte record header, because the length is read from it
  // alone.
  ASSERT_GE(hello[0].size(), 5u);
  EXPECT_EQ(uint8_t(hello[0][0]), 22) << "a handshake record";
  // The header is one byte of type, two of version and two of length, high byte first. Length
  // bytes 0x02 0x00 give 512, so the record takes 517 bytes. The uint8_t casts keep bytes above
  // 127 from turning negative.
  const std::size_t record = 5 + (std::size_t(uint8_t(hello[0][3])) << 8 | uint8_t(hello[0][4]));
  std::size_t total = 0;
  for (const auto& s : hello) {
    // 40 is the upper end of the outbound's "size" range.
    EXPECT_LE(s.size(), 40u);
    total += s.size();
  }
  // Equality means the client sent exactly one record before the server answered, with no byte
  // lost or repeated.
  EXPECT_EQ(total, record);
  // The division rounds down: a 517-byte record asks for at least 12 segments.
  EXPECT_GE(hello.size(), record / 40);
}

}  // namespace
}  // namespace quillnet::engine
