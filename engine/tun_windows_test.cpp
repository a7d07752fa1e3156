#include <gtest/gtest.h>

#include "common/win32.h"
#include "engine/tun.h"

namespace quillnet::engine {
namespace {

// A TUN inbound on a machine (or a test folder) without wintun.dll fails to start, saying which
// file it wanted and where, before it touches the system.
TEST(TunWindowsTest, MissingWintunNamesTheFile) {
  asio::io_context io;
  TunConfig config{.name = "quillnet-tun",
                   .address = *packet::parseIpv4("172.19.0.1"),
                   .prefix = 28,
                   .mtu = 9000,
                   .autoRoute = true,
                   .strictRoute = true};
  auto device = openTun(io.get_executor(), config);
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(
      device.error().message(),
      "tun: wintun.dll is missing: " + win32::narrow(win32::executableFolder()) + "\\wintun.dll");
}

// A document the adapter cannot take is refused before Wintun is looked for.
TEST(TunWindowsTest, UnusableDocumentIsRefusedFirst) {
  asio::io_context io;
  TunConfig config{.name = "quillnet-tun", .address = 0, .prefix = 28};
  auto device = openTun(io.get_executor(), config);
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message(), "tun: no IPv4 address for the adapter");
}

}  // namespace
}  // namespace quillnet::engine
