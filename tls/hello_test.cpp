#include "tls/hello.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnet::tls {
namespace {

// The extensions of a built hello: type and body, in order.
std::vector<std::pair<uint16_t, Bytes>> extensionsOf(const Bytes& hello) {
  size_t pos = 4 + 2 + 32;
  pos += 1 + hello[pos];
  pos += 2 + (hello[pos] << 8 | hello[pos + 1]);
  pos += 1 + hello[pos];
  size_t end = pos + 2 + (hello[pos] << 8 | hello[pos + 1]);
  EXPECT_EQ(end, hello.size());
  std::vector<std::pair<uint16_t, Bytes>> out;
  for (pos += 2; pos + 4 <= end;) {
    uint16_t type = static_cast<uint16_t>(hello[pos] << 8 | hello[pos + 1]);
    size_t length = hello[pos + 2] << 8 | hello[pos + 3];
    out.emplace_back(type, Bytes(hello.begin() + static_cast<long>(pos + 4),
                                 hello.begin() + static_cast<long>(pos + 4 + length)));
    pos += 4 + length;
  }
  return out;
}

HelloInputs inputs() {
  HelloInputs in;
  in.sessionId.assign(32, 7);
  in.grease = {0x1A1A, 0x2A2A, 0x3A3A, 0x4A4A, 0x5A5A};
  return in;
}

struct PaddingCase {
  size_t unpadded;  // the hello's length without a padding extension
  size_t expected;  // with it (or without, where none is added)
  bool padded;
};

class BoringPaddingTest : public ::testing::TestWithParam<PaddingCase> {};

// Hellos of 256 to 511 bytes grow to at least 512 (by at least one padding byte); others keep
// their length and get no padding extension.
TEST_P(BoringPaddingTest, PadsOnlyTheMiddleLengths) {
  const PaddingCase& p = GetParam();
  // A hello with no extension but an opaque one and the padding is 4+2+32+1+32+2+2+1+1+2 = 79
  // bytes plus the opaque extension's 4 + n.
  HelloDescription description{
      .cipherSuites = {0x1301},
      .extensions = {{.type = 0x4444, .body = Bytes(p.unpadded - 79 - 4, 1)},
                     {.type = kExtPadding}}};
  Bytes hello = buildClientHello(description, inputs());
  EXPECT_EQ(hello.size(), p.expected);
  auto extensions = extensionsOf(hello);
  ASSERT_EQ(extensions.size(), p.padded ? 2u : 1u);
  if (p.padded) {
    EXPECT_EQ(extensions[1].second, Bytes(p.expected - p.unpadded - 4, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, BoringPaddingTest,
                         ::testing::Values(PaddingCase{255, 255, false},
                                           PaddingCase{256, 512, true}, PaddingCase{507, 512, true},
                                           PaddingCase{508, 513, true}, PaddingCase{511, 516, true},
                                           PaddingCase{512, 512, false}));

TEST(HelloTest, GreaseCookieAndGivenExtensionsGoWhereDescribed) {
  HelloDescription description{
      .cipherSuites = {kGrease, 0x1301},
      .groups = {kGrease, kGroupX25519},
      .keyShares = {kGrease, kGroupX25519},
      .versions = {kGrease, kVersionTls13},
      .extensions = {{.type = kGrease},
                     {.type = kExtServerName},
                     {.type = kExtSupportedGroups},
                     {.type = kExtKeyShare},
                     {.type = kExtSupportedVersions},
                     {.type = 0x7777, .wire = Bytes{0x77, 0x77, 0, 1, 9}},
                     {.type = kGrease, .body = {0}}},
      .paddingLength = 0,
  };
  HelloInputs in = inputs();
  in.keyShares = {{kGroupX25519, Bytes(32, 0xEE)}};
  in.cookie = {0xC0, 0x0C};
  Bytes hello = buildClientHello(description, in);
  // The suites: the cipher slot's GREASE value first.
  EXPECT_EQ(hello[4 + 2 + 32 + 1 + 32 + 2], 0x1A);
  auto ext = extensionsOf(hello);
  using E = std::pair<uint16_t, Bytes>;
  Bytes shares = {0, 41, 0x2A, 0x2A, 0, 1, 0, 0, 29, 0, 32};
  shares.insert(shares.end(), 32, 0xEE);
  EXPECT_EQ(ext, (std::vector<E>{{0x3A3A, {}},  // no server name: no extension
                                 {kExtSupportedGroups, {0, 4, 0x2A, 0x2A, 0, 29}},
                                 {kExtKeyShare, shares},
                                 {kExtCookie, {0, 2, 0xC0, 0x0C}},
                                 {kExtSupportedVersions, {4, 0x5A, 0x5A, 3, 4}},
                                 {0x7777, {9}},
                                 {0x4A4A, {0}}}));
}

TEST(HelloTest, TheTwoGreaseExtensionsNeverShareAValue) {
  std::array<uint8_t, 2 * kGreaseSlots> same{};
  auto values = greaseValues(same);
  for (uint16_t v : values) EXPECT_EQ(v & 0x0F0F, 0x0A0A);
  EXPECT_EQ(values[kGreaseExtension1], 0x0A0A);
  EXPECT_EQ(values[kGreaseExtension2], 0x1A1A);
}

}  // namespace
}  // namespace quillnet::tls
