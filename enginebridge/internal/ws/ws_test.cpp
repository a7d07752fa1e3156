/*
 * Exercises profile reading end to end by writing small INI files to a temporary folder and
 * parsing them with a reader whose resolver is a fixed table, so no test depends on real name
 * lookup. Each test gets a new fixture and thus a reader with its counter at zero; within a test
 * the order of reads matters, because replacements add up. The integer parser is tested directly,
 * without the fixture.
 */
#include "enginebridge/internal/ws/ws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"

namespace quillnet::enginebridge::ws {
namespace {

namespace fs = std::filesystem;

// Repeats Address and AllowedIPs on separate lines, and uses a DNS server that is not replaced, so
// reading it leaves the counter alone.
constexpr char kWarpProfile[] =
    "[Interface]\nPrivateKey = cHJpdmF0ZQ==\nDNS = 8.8.8.8\nAddress = 100.96.0.2/24\n"
    "Address = fd00::2/128\n[Peer]\nPublicKey = cHVibGlj\nAllowedIPs = 0.0.0.0/0\n"
    "AllowedIPs = ::/0\nEndpoint = engage.warp.test:2408\n";

class ProfileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = quillnet::testing::freshTempDir("qn-ws-test-"); }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = (folder_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(path) << text;
    return path;
  }

  // Knows only lower-case names, so a profile that spells one in mixed case resolves only if the
  // reader lowers it first.
  static Result<std::string> fakeResolve(const std::string& host) {
    if (host == "peer.test") return std::string("127.0.0.9");
    if (host == "v6only.test") return std::string("2001:db8::5");
    return errorf("lookup {}: no such host", host);
  }

  fs::path folder_;
  // Declared before reader_, which keeps a reference to it: members are destroyed in reverse
  // order, so the picker outlives the reader.
  warp::RandomIp randomIp_;
  ProfileReader reader_{"engage.warp.test", randomIp_, &fakeResolve};
};

TEST_F(ProfileReaderTest, ReadsAWarpProfileWithAnEndpointOverride) {
  auto config = reader_.ParseConfig(write("p.ini", kWarpProfile), "127.0.0.1:2408");
  ASSERT_TRUE(config.ok()) << config.error().message();
  const DeviceConfig& d = config->Device;
  EXPECT_EQ(d.SecretKey, "cHJpdmF0ZQ==");
  EXPECT_EQ(d.Endpoint, (std::vector<Prefix>{{"100.96.0.2", 24}, {"fd00::2", 128}}));
  EXPECT_EQ(d.DNS, std::vector<std::string>{"8.8.8.8"});
  // No MTU key and no replaced DNS server, so the higher default applies.
  EXPECT_EQ(d.MTU, 1420);
  EXPECT_FALSE(d.ListenPort.has_value());
  ASSERT_EQ(d.Peers.size(), 1u);
  EXPECT_EQ(d.Peers[0].PublicKey, "cHVibGlj");
  // The profile has no PreSharedKey, so the default text is filled in.
  EXPECT_EQ(d.Peers[0].PreSharedKey, kZeroKey);
  EXPECT_EQ(d.Peers[0].Endpoint, "127.0.0.1:2408");
  EXPECT_EQ(d.Peers[0].KeepAlive, 0);
  // A prefix length of "0" must pass even though longer numbers starting with 0 are refused.
  EXPECT_EQ(d.Peers[0].AllowedIPs, (std::vector<Prefix>{{"0.0.0.0", 0}, {"::", 0}}));
}

// The first two files state the same addresses in two ways, comma-separated on one line and as
// repeated keys, and must give equal lists.
TEST_F(ProfileReaderTest, NamesInAnyCaseRepeatedKeysCommentsAndIntegers) {
  auto split = reader_.ParseConfig(
      write("a.ini",
            "# comment\n; other\n[interface]\nprivatekey=k\naddress = 10.1.0.1/32 , fd00::1/64\n"
            "MTU = 0x500\nlistenport = 0o17\n[PEER]\npublickey = p\npersistentKEEPALIVE = 25\n"
            "[Peer]\nPublicKey = q\nPreSharedKey = s\nEndpoint = Peer.Test:1\nAllowedIPs = "
            "1.2.3.0/24\n"),
      "notset");
  ASSERT_TRUE(split.ok()) << split.error().message();
  auto lines = reader_.ParseConfig(
      write("b.ini",
            "[Interface]\nPrivateKey = k\nAddress = 10.1.0.1/32\nAddress = fd00::1/64\n"
            "[Peer]\nPublicKey = p\n"),
      "notset");
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(split->Device.Endpoint, lines->Device.Endpoint);
  // 0x500 is 5 * 256 = 1280; an explicit MTU takes the place of the default.
  EXPECT_EQ(split->Device.MTU, 1280);
  // 0o17 is 8 + 7 = 15.
  EXPECT_EQ(split->Device.ListenPort, 15);
  ASSERT_EQ(split->Device.Peers.size(), 2u);
  EXPECT_EQ(split->Device.Peers[0].KeepAlive, 25);
  // "notset" asks for resolving, but this peer has no Endpoint to resolve, so the field stays
  // empty instead of failing.
  EXPECT_FALSE(split->Device.Peers[0].Endpoint.has_value());
  EXPECT_EQ(split->Device.Peers[1].PreSharedKey, "s");
  // "Peer.Test:1" is lowered to the name in the fake table, and the port is carried over
  // unchanged.
  EXPECT_EQ(split->Device.Peers[1].Endpoint, "127.0.0.9:1");
  // "x" does not resolve, but the override wins without a lookup.
  auto overridden = reader_.ParseConfig(
      write("c.ini", "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = q\nEndpoint = x:1\n"),
      "1.2.3.4:5");
  // Also shows that an interface without any Address is accepted.
  ASSERT_TRUE(overridden.ok());
  EXPECT_EQ(overridden->Device.Peers[0].Endpoint, "1.2.3.4:5");
}

// One failing profile: name becomes the test's suffix, so it must be unique and alphanumeric; text
// is the file content and error the exact message expected.
struct BadProfile {
  const char* name;
  const char* text;
  const char* error;
};

// Inherits the fixture so that each case has its own folder and reader.
class BadProfileTest : public ProfileReaderTest,
                       public ::testing::WithParamInterface<BadProfile> {};

// Reads with "notset" because the two endpoint cases fail only when the profile's own endpoint is
// actually resolved.
TEST_P(BadProfileTest, FailsWithTheText) {
  auto config = reader_.ParseConfig(write("bad.ini", GetParam().text), "notset");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().message(), GetParam().error);
}

// The cases also fix the order of checks. BadAddress has an empty [Peer] section, yet the address
// error is expected since the interface is read first. TwoInterfaces writes its headers in
// different case to show that they count as the same name. The line numbers in the syntax errors
// start at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadProfileTest,
    ::testing::Values(
        BadProfile{"NoInterface", "[Peer]\nPublicKey = p\n",
                   "one and only one [Interface] is expected"},
        BadProfile{"TwoInterfaces", "[Interface]\nPrivateKey = k\n[interface]\nPrivateKey = k\n",
                   "one and only one [Interface] is expected"},
        BadProfile{"NoPeer", "[Interface]\nPrivateKey = k\n", "at least one [Peer] is expected"},
        BadProfile{"NoPrivateKey", "[Interface]\nAddress = 1.2.3.4/32\n[Peer]\nPublicKey = p\n",
                   "PrivateKey should not be empty"},
        BadProfile{"EmptyPublicKey", "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey =\n",
                   "PublicKey should not be empty"},
        BadProfile{"MissingPublicKey", "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = a:1\n",
                   "PublicKey should not be empty"},
        BadProfile{"BadAddress", "[Interface]\nPrivateKey = k\nAddress = 1.2.3.4\n[Peer]\n",
                   "netip.ParsePrefix: no '/'"},
        BadProfile{"BadAllowed",
                   "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\nAllowedIPs = ::/129\n",
                   "netip.ParsePrefix: bad bits after slash"},
        BadProfile{"BadDns", "[Interface]\nPrivateKey = k\nDNS = one\n[Peer]\nPublicKey = p\n",
                   "ParseAddr: invalid IP address"},
        BadProfile{"BadMtu", "[Interface]\nPrivateKey = k\nMTU = big\n[Peer]\nPublicKey = p\n",
                   "strconv.ParseInt: invalid syntax"},
        BadProfile{"BadKeepAlive",
                   "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\nPersistentKeepalive = 9x\n",
                   "strconv.ParseInt: invalid syntax"},
        BadProfile{"UnresolvableEndpoint",
                   "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\nEndpoint = nowhere:1\n",
                   "lookup nowhere: no such host"},
        BadProfile{"EndpointWithoutPort",
                   "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\nEndpoint = peer.test\n",
                   "address peer.test: missing port in address"},
        BadProfile{"NotIni", "[Interface]\nthis is not a key\n",
                   "key-value delimiter not found on line 2"},
        // A key written without its "=" is not repeated in the error.
        BadProfile{"KeyWithoutEquals",
                   "[Interface]\nPrivateKey yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk\n",
                   "key-value delimiter not found on line 2"},
        BadProfile{"UnclosedSection", "[Interface\nPrivateKey = k\n",
                   "unclosed section on line 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reads below share one counter, so their order is part of the test: it goes from 0 to 1 to 2
// as the second file is read twice.
TEST_F(ProfileReaderTest, CloudflareDnsIsReplacedAlternatelyAndLowersTheDefaultMtu) {
  std::string plain = write("plain.ini", kWarpProfile);
  std::string cloudflare = write(
      "cf.ini", "[Interface]\nPrivateKey = k\nDNS = 1.1.1.1, 9.9.9.9\n[Peer]\nPublicKey = p\n");
  // Read before any replacement, as the same file gives a different MTU further down.
  EXPECT_EQ(reader_.ParseConfig(plain, "a:1")->Device.MTU, 1420);
  auto first = reader_.ParseConfig(cloudflare, "a:1");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Device.DNS, (std::vector<std::string>{"8.8.8.8", "9.9.9.9"}));
  EXPECT_EQ(first->Device.MTU, 1300);
  // The counter is now 1, so the second replacement is chosen.
  EXPECT_EQ(reader_.ParseConfig(cloudflare, "a:1")->Device.DNS.front(), "8.8.4.4");
  // This profile replaces nothing itself, but the counter is already 2, which lowers the default
  // for it too.
  EXPECT_EQ(reader_.ParseConfig(plain, "a:1")->Device.MTU, 1300);
  EXPECT_EQ(reader_.replacements(), 2);
}

// Chains three files: the first holds only a redirect, in lower case, and the second has both a
// redirect and a full profile.
TEST_F(ProfileReaderTest, WgConfigRedirectsOnce) {
  std::string third = write("third.ini", kWarpProfile);
  std::string second = write("second.ini", "WGConfig = " + third +
                                               "\n[Interface]\nPrivateKey = second\n[Peer]\n"
                                               "PublicKey = p\n");
  std::string first = write("first.ini", "wgconfig = " + second + "\n");
  auto config = reader_.ParseConfig(first, "a:1");
  ASSERT_TRUE(config.ok()) << config.error().message();
  // Following the second redirect would have given the third file's key instead.
  EXPECT_EQ(config->Device.SecretKey, "second");
  auto missing = reader_.ParseConfig(write("m.ini", "WGConfig = /nonexistent/x.ini\n"), "a:1");
  ASSERT_FALSE(missing.ok());
  // The message names the redirect target, not the file that pointed to it.
  EXPECT_EQ(missing.error().message(), "open /nonexistent/x.ini: No such file or directory");
}

TEST_F(ProfileReaderTest, NotsetResolvesTheProfileEndpoint) {
  // Address and port are drawn at random, so the checks repeat to cover many draws; they test
  // membership in the tables, not exact values.
  for (int i = 0; i < 200; ++i) {
    auto endpoint = reader_.ResolveIPPAndPort("engage.warp.test:2408");
    ASSERT_TRUE(endpoint.ok());
    auto colon = endpoint->rfind(':');
    std::string address = endpoint->substr(0, colon);
    int port = std::stoi(endpoint->substr(colon + 1));
    EXPECT_NE(std::find(std::begin(kWarpEndpointPorts), std::end(kWarpEndpointPorts), port),
              std::end(kWarpEndpointPorts));
    auto lastDot = address.rfind('.');
    std::string range = address.substr(0, lastDot) + ".0/24";
    EXPECT_NE(std::find(std::begin(kWarpEndpointRanges), std::end(kWarpEndpointRanges), range),
              std::end(kWarpEndpointRanges))
        << address;
    int last = std::stoi(address.substr(lastDot + 1));
    // The bounds leave out the range's first and last addresses, .0 and .255.
    EXPECT_GE(last, 1);
    EXPECT_LE(last, 254);
  }
  // The profile's value is lowered before the comparison.
  auto upper = reader_.ParseConfig(write("u.ini",
                                         "[Interface]\nPrivateKey = k\n[Peer]\nPublicKey = p\n"
                                         "Endpoint = ENGAGE.Warp.Test:2408\n"),
                                   "notset");
  // The fake table lacks the WARP name, so success here means the random choice was taken.
  ASSERT_TRUE(upper.ok());
  // Searching backwards from position 0 matches only at the start, and each range in the table
  // begins with 1.
  EXPECT_NE(upper->Device.Peers[0].Endpoint->rfind("1", 0), std::string::npos);
  EXPECT_EQ(*reader_.ResolveIPPAndPort("peer.test:51820"), "127.0.0.9:51820");
  EXPECT_EQ(*reader_.ResolveIPPAndPort("v6only.test:7"), "[2001:db8::5]:7");
  // The WARP name on another port is an ordinary name.
  auto other = reader_.ResolveIPPAndPort("engage.warp.test:500");
  // Port 500 is in the port table, but only ":2408" triggers the random choice, so the name
  // reaches the fake resolver and is refused.
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "lookup engage.warp.test: no such host");
}

// Covers each prefix and both ends of the 64-bit range; "0o7_7" shows a separator between digits,
// 7 * 8 + 7 = 63.
TEST(IniReader, IntegersWithPrefixes) {
  for (auto [text, value] :
       std::vector<std::pair<const char*, int64_t>>{{"42", 42},
                                                    {"-7", -7},
                                                    {"0x1F", 31},
                                                    {"017", 15},
                                                    {"0b101", 5},
                                                    {"0o7_7", 63},
                                                    {"9223372036854775807", INT64_MAX},
                                                    {"-9223372036854775808", INT64_MIN}}) {
    auto parsed = parseInt64(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  // In turn: no digits, a prefix without digits, a separator in a decimal number, an 8 in base 8,
  // a letter in a decimal number, and a leading space, which the parser does not trim.
  for (const char* text : {"", "0x", "1_000", "08", "1e3", " 1"}) {
    EXPECT_FALSE(parseInt64(text).ok()) << text;
  }
  // One past INT64_MAX has valid digits, so it must report the range error rather than a syntax
  // error.
  EXPECT_EQ(parseInt64("9223372036854775808").error().message(),
            "strconv.ParseInt: value out of range");
}

}  // namespace
}  // namespace quillnet::enginebridge::ws
