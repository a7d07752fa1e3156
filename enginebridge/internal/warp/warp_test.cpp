/*
 * Checks the registration client from end to end against a simulated WARP API, and its keys,
 * address picking, timestamps and URLs without one. The simulator tests set account state or
 * faults through sim_->admin, run LoadOrCreateIdentity, then compare the printed lines, the
 * recorded requests, the files and the error text. The fixture's modules share one address picker
 * and one list of printed lines, so a test that runs the flow again clears the lines first when it
 * checks them by position.
 */
#include "enginebridge/internal/warp/warp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/error.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "enginebridge/internal/warp/sim_fixture.h"
#include "enginebridge/internal/warp/test_tls_server.h"

namespace quillnet::enginebridge::warp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty text, so comparisons fail with a visible
// difference.
std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owner-only: the mode on POSIX. Windows keeps the rule in an access list, which the mode does not
// show, so there only the file's presence is checked.
void expectOwnerOnly(const fs::path& path) {
  // A fatal assertion in a helper leaves the helper alone; the calling test goes on.
  ASSERT_TRUE(fs::exists(path)) << path;
#ifndef _WIN32
  // The mask drops bits such as set-user-id, and the remaining nine must be exactly 0600.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << path;
#endif
}

// Sets (or, for nullptr, clears) the time zone the C library converts with.
void setTimeZone(const char* zone) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, so this call both sets and clears.
  _putenv_s("TZ", zone ? zone : "");
  _tzset();
#else
  if (zone) {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
  // localtime_r need not look at TZ again by itself, so the change is certain to count after this
  // call.
  tzset();
#endif
}

class WarpRegistrationTest : public testing::WarpSimTest {
 protected:
  void SetUp() override {
    WarpSimTest::SetUp();
    // A skip or fatal failure in the base SetUp returns to this point and does not stop this
    // function, so it has to be tested before the fixture's parts are used.
    if (IsSkipped() || HasFatalFailure()) return;
    module_ = makeModule();
    // The default names are relative to the working folder; these keep each test's files in its
    // own folder.
    module_->IdentityFile = (folder_ / "wgcf-identity.json").string();
    module_->ProfileFile = (folder_ / "wgcf-profile.ini").string();
  }

  // Each module starts with its own profile counter, so its first profile names 8.8.8.8.
  std::unique_ptr<Module> makeModule() {
    return std::make_unique<Module>(
        simSettings(), [this](std::string_view line) { lines_.emplace_back(line); }, systemRandom(),
        randomIp_);
  }

  // Asks the simulator anew on each call. If that fails, the test is marked failed and an empty
  // array lets it carry on.
  json requests() {
    auto state = sim_->state();
    EXPECT_TRUE(state.ok());
    return state.ok() ? (*state)["requests"] : json::array();
  }

  // Declared before module_, so it is destroyed after the module that holds a reference to it.
  RandomIp randomIp_;
  std::unique_ptr<Module> module_;
  std::vector<std::string> lines_;
};

TEST_F(WarpRegistrationTest, RegistersFromAnEmptyFolder) {
  // In an empty folder the answer is false with no error, although the call tries to delete both
  // files.
  auto exists = module_->CheckProfileExists();
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  Status done = module_->LoadOrCreateIdentity();
  ASSERT_TRUE(done.ok()) << done.error().message();

  // The whole list is compared, so an extra line fails too. The device is active from the start,
  // hence no "not registered" line, while WARP is off and has to be enabled.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Creating new identity...", "Getting configuration...", "Enabling Warp...",
                        "Warp+ enabled: false", "Device activated: true", "Account type: free",
                        "Creating WireGuard configuration...", "All done! Find your files here:",
                        module_->IdentityFile, module_->ProfileFile}));

  json identity = json::parse(readAll(module_->IdentityFile));
  auto state = sim_->state();
  ASSERT_TRUE(state.ok());
  const json& device = (*state)["devices"][0];
  std::string key = identity["private_key"];
  // Compared as text and not as JSON, so the member order, the four-space indent and the final
  // line break are checked as well.
  EXPECT_EQ(readAll(module_->IdentityFile),
            "{\n    \"account_id\": \"" + device["id"].get<std::string>() +
                "\",\n    \"access_token\": \"" + device["token"].get<std::string>() +
                "\",\n    \"private_key\": \"" + key + "\"\n}\n");
  expectOwnerOnly(module_->IdentityFile);
  expectOwnerOnly(module_->ProfileFile);
  EXPECT_EQ(readAll(module_->ProfileFile),
            "[Interface]\nPrivateKey = " + key +
                "\nDNS = 8.8.8.8\nAddress = 100.96.0.2/24\nAddress = fd00:5ca1:ab1e::2/128\n"
                "[Peer]\nPublicKey = AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
                "AllowedIPs = 0.0.0.0/0\nAllowedIPs = ::/0\nEndpoint = engage.warp.test:2408\n");

  // The registered public key belongs to the stored private key.
  unsigned char raw[33];
  // 44 base64 characters decode to 33 bytes, because EVP_DecodeBlock counts the "=" as a zero
  // byte. The first 32 are the key.
  ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 44), 33);
  Key priv;
  std::copy(raw, raw + 32, priv.begin());
  // The marks of a clamped X25519 private key: the low three bits of the first byte are clear, and
  // the last byte has its top bit clear and the next one set.
  EXPECT_EQ((priv[0] & 7), 0);
  EXPECT_EQ((priv[31] & 0xC0), 0x40);
  // Deriving the public key again from the saved file shows that the stored and the registered
  // halves belong together.
  EXPECT_EQ(keyText(*publicKeyOf(priv)), device["key"]);

  json r = (*state)["requests"];
  // One call each for registering, configuration, device list and enabling WARP; the order is
  // checked below.
  ASSERT_EQ(r.size(), 4u);
  std::vector<std::pair<std::string, std::string>> calls;
  for (const json& q : r) calls.emplace_back(q["method"], q["path"]);
  std::string id = device["id"];
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                       {"POST", "/v0a1922/reg"},
                       {"GET", "/v0a1922/reg/" + id},
                       {"GET", "/v0a1922/reg/" + id + "/account/devices"},
                       {"PATCH", "/v0a1922/reg/" + id}}));
  std::string body = r[0]["body"];
  // The module runs on the real clock, so the timestamp is taken from the body itself. The
  // comparison then covers the remaining text and the member order.
  std::string tos = json::parse(body)["tos"];
  EXPECT_EQ(body, R"({"fcm_token":"","install_id":"","key":")" + device["key"].get<std::string>() +
                      R"(","locale":"en_US","model":"PC","tos":")" + tos +
                      R"(","type":"Android"})");
  EXPECT_EQ(r[3]["body"], R"({"warp_enabled":true})");
  for (const json& q : r) {
    EXPECT_EQ(q["headers"]["User-Agent"], "okhttp/3.12.1");
    EXPECT_EQ(q["headers"]["CF-Client-Version"], "a-6.3-1922");
    EXPECT_EQ(q["server_name"], "api.warp.test");
    // One kept-alive connection to one address of the dial range.
    EXPECT_EQ(q["dialed"], r[0]["dialed"]);
    // rfind with position 0 can match at the start alone, so 0 means the address begins with this
    // prefix.
    EXPECT_EQ(q["dialed"].get<std::string>().rfind("127.0.0.", 0), 0u);
  }
  EXPECT_EQ(r[0]["headers"]["Content-Type"], "application/json; charset=UTF-8");
  EXPECT_EQ(r[1]["headers"]["Authorization"], "Bearer " + device["token"].get<std::string>());
  EXPECT_EQ(r[2]["headers"]["Accept"], "application/json");

  // A provisioned device is reused without a request.
  auto again = makeModule();
  again->IdentityFile = module_->IdentityFile;
  again->ProfileFile = module_->ProfileFile;
  // The second module knows nothing but the two paths. checkProfile is unset, so the files are
  // enough for true, and the request count stays at 4.
  auto reuse = again->CheckProfileExists();
  ASSERT_TRUE(reuse.ok());
  EXPECT_TRUE(*reuse);
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(WarpRegistrationTest, BrokenOrHalfFilesAreReplacedByANewDevice) {
  // These do not parse, are no object, or have a member of the wrong type. The profile is written
  // each time, so the identity alone causes the rejection.
  for (const char* identity : {"not json", "[1,2]", "{\"account_id\": 7}"}) {
    std::ofstream(module_->IdentityFile) << identity;
    std::ofstream(module_->ProfileFile) << "[Interface]\n";
    auto exists = module_->CheckProfileExists();
    ASSERT_TRUE(exists.ok());
    EXPECT_FALSE(*exists) << identity;
    EXPECT_FALSE(fs::exists(module_->IdentityFile));
    EXPECT_FALSE(fs::exists(module_->ProfileFile));
  }
  // An identity without its profile is incomplete.
  std::ofstream(module_->IdentityFile) << "{}";
  // "{}" would pass as an identity, since missing members are accepted; the absent profile is what
  // makes this false.
  EXPECT_FALSE(*module_->CheckProfileExists());
  EXPECT_FALSE(fs::exists(module_->IdentityFile));

  ASSERT_TRUE(module_->LoadOrCreateIdentity().ok());
  EXPECT_EQ(lines_.front(), "Creating new identity...");
}

TEST_F(WarpRegistrationTest, ExistingIdentityIsLoadedAndProfilesAlternateTheirDns) {
  ASSERT_TRUE(module_->LoadOrCreateIdentity().ok());
  // With the profile gone and the identity left, the second run has to load the account and write
  // a new profile.
  fs::remove(module_->ProfileFile);
  lines_.clear();
  ASSERT_TRUE(module_->LoadOrCreateIdentity().ok());
  EXPECT_EQ(lines_[0], "Loading existing identity...");
  EXPECT_EQ(lines_[1], "Getting configuration...");
  // The same module writes its second profile, so its counter is 1 and picks the second server.
  EXPECT_NE(readAll(module_->ProfileFile).find("DNS = 8.8.4.4\n"), std::string::npos);
  EXPECT_EQ(requests()[0]["method"], "POST");
  // The first run makes four requests; the second makes two, for the configuration and the device
  // list.
  EXPECT_EQ(requests().size(), 6u);  // one registration; WARP already enabled
}

TEST_F(WarpRegistrationTest, WarpPlusAccountActivatesAnInactiveDevice) {
  // WARP is on from the start here, so the one PATCH to expect is the activation of the device.
  ASSERT_TRUE(sim_->admin("account", {{"warp_plus", true},
                                      {"warp_enabled", true},
                                      {"device_active", false},
                                      {"account_type", "unlimited"}})
                  .ok());
  ASSERT_TRUE(module_->LoadOrCreateIdentity().ok());
  // The slice stops after the account type; the lines about writing the files are covered by the
  // first test.
  EXPECT_EQ(std::vector<std::string>(lines_.begin(), lines_.begin() + 7),
            (std::vector<std::string>{"Creating new identity...", "Getting configuration...",
                                      "This device is not registered to the account!",
                                      "Enabling device...", "Warp+ enabled: true",
                                      "Device activated: true", "Account type: unlimited"}));
  json r = requests();
  ASSERT_EQ(r.size(), 4u);
  // The fourth request is the activation. Its body tells it from the PATCH that enables WARP.
  EXPECT_EQ(r[3]["method"], "PATCH");
  EXPECT_EQ(r[3]["body"], R"({"active":true})");
}

TEST_F(WarpRegistrationTest, DeviceMissingFromTheListIsNotActiveAndNotActivatedWithoutWarpPlus) {
  // The device list comes without this device, which must read as inactive and not as an error.
  ASSERT_TRUE(sim_->admin("account", {{"list_device", false}, {"warp_enabled", true}}).ok());
  ASSERT_TRUE(module_->LoadOrCreateIdentity().ok());
  EXPECT_EQ(lines_[2], "This device is not registered to the account!");
  // Without Warp+ there is no "Enabling device..." line, so index 3 holds the Warp+ flag and index
  // 4 this one.
  EXPECT_EQ(lines_[4], "Device activated: false");
  // Registration, configuration and device list; neither PATCH is sent.
  EXPECT_EQ(requests().size(), 3u);
}

struct FaultCase {
  // Used as the test's name suffix, so it must be unique and made of letters and digits.
  const char* name;
  json fault;
  // The start of the expected error; empty means that the flow must succeed in spite of the fault.
  std::string error;
};

class WarpFaultTest : public WarpRegistrationTest,
                      public ::testing::WithParamInterface<FaultCase> {};

TEST_P(WarpFaultTest, FailsWithTheTableText) {
  // The fault has to be in place before the flow starts, since registration is its first request.
  ASSERT_TRUE(sim_->admin("fault", GetParam().fault).ok());
  Status done = module_->LoadOrCreateIdentity();
  if (GetParam().error.empty()) {
    EXPECT_TRUE(done.ok()) << done.error().message();
    return;
  }
  ASSERT_FALSE(done.ok());
  // Comparing the beginning alone allows a row to give just the stable part of a text, such as the
  // JSON library's error tag without its details.
  EXPECT_EQ(done.error().message().substr(0, GetParam().error.size()), GetParam().error);
  // The profile is written after all API steps, so a failure in one of them must leave none
  // behind.
  EXPECT_FALSE(fs::exists(module_->ProfileFile));
}

// Each row makes one API operation answer wrongly. ConfigWrongType supplies each text member,
// because getServerConf reads the texts first and would otherwise stop before the flag that is
// meant to fail.
INSTANTIATE_TEST_SUITE_P(
    Faults, WarpFaultTest,
    ::testing::Values(
        FaultCase{"Config",
                  {{"operation", "config"}, {"status", 500}},
                  "error getting config, status 500"},
        FaultCase{"Enable",
                  {{"operation", "enable"}, {"status", 403}},
                  "error enabling WARP, status 403"},
        FaultCase{"NotEnabled",
                  {{"operation", "enable"}, {"status", 200}, {"body", {{"warp_enabled", false}}}},
                  "warp not enabled"},
        FaultCase{"Devices",
                  {{"operation", "devices"}, {"status", 502}},
                  "error getting devices, status 502"},
        FaultCase{"RegisterNotJson",
                  {{"operation", "register"}, {"status", 200}, {"body", "<html>"}},
                  "[json.exception.parse_error.101]"},
        FaultCase{"RegisterWithoutToken",
                  {{"operation", "register"}, {"status", 200}, {"body", {{"id", "x"}}}},
                  "registration response has no text \"id\" and \"token\""},
        // The registration status is not examined: the body's identity is used.
        FaultCase{"RegisterErrorStatusWithIdentity",
                  {{"operation", "register"},
                   {"status", 500},
                   {"body", {{"id", "ghost"}, {"token", "t"}}}},
                  "error getting config, status 404"},
        FaultCase{"ConfigWithoutPeers",
                  {{"operation", "config"},
                   {"status", 200},
                   {"body", {{"config", {{"peers", json::array()}}}}}},
                  "configuration response has no \"config.peers\" entry"},
        FaultCase{"ConfigWrongType",
                  {{"operation", "config"},
                   {"status", 200},
                   {"body",
                    {{"warp_enabled", "yes"},
                     {"account", {{"account_type", "free"}, {"warp_plus", false}}},
                     {"config",
                      {{"interface", {{"addresses", {{"v4", "1"}, {"v6", "2"}}}}},
                       {"peers",
                        {{{"public_key", "k"},
                          {"endpoint", {{"host", "h"}, {"v4", "a"}, {"v6", "b"}}}}}}}}}}},
                  "configuration member \"warp_enabled\" is not a bool"},
        // An error while activating the device is ignored.
        FaultCase{"SetActiveIgnored", {{"operation", "set_active"}, {"status", 500}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WarpRegistrationTest, ProfileThatCannotBeWrittenIsReported) {
  // The parent folder does not exist, so opening the temporary file fails. The expected text shows
  // the profile's own path, without the ".tmp" that was really opened.
  module_->ProfileFile = (folder_ / "missing" / "wgcf-profile.ini").string();
  Status done = module_->LoadOrCreateIdentity();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), "unable to enable write config file, Error: open " +
                                        module_->ProfileFile + ": No such file or directory");
  EXPECT_TRUE(fs::exists(module_->IdentityFile));  // left behind, replaced next time
}

TEST_F(WarpRegistrationTest, UnreachableApiIsATransportError) {
  // Port 1 on a loopback address is expected to have no listener, so the connection is refused at
  // once instead of timing out.
  Module module(
      Settings{.apiHost = "api.warp.test",
               .dialer = {.dialRange = "127.0.0.0/24", .port = 1, .systemRoots = false}},
      [this](std::string_view line) { lines_.emplace_back(line); }, systemRandom(), randomIp_);
  module.IdentityFile = module_->IdentityFile;
  module.ProfileFile = module_->ProfileFile;
  Status done = module.LoadOrCreateIdentity();
  ASSERT_FALSE(done.ok());
  // The system's own text ("Connection refused" on Linux).
  std::string refused = boost::system::error_code(boost::asio::error::connection_refused).message();
  // The address is drawn at random, so the expected text takes the last one from the shared
  // picker.
  std::string expected = "dial tcp " + randomIp_.lastRandomIP() + ":1: " + refused;
  EXPECT_EQ(done.error().message(), expected);
  // doRegister prints the failure and the flow returns without another line, so it is the last
  // one.
  EXPECT_EQ(lines_.back(), "sending request to remote server " + expected);
}

// A peer that takes the connection and then stalls, before or after the handshake, fails the
// step with the limit's text once that limit has passed, not never.
TEST_F(WarpRegistrationTest, StalledPeerFailsTheStepWithinItsLimit) {
  using namespace std::chrono;
  testing::StallingListener silent;
  ASSERT_TRUE(silent.ok());
  struct Case {
    const char* name;
    uint16_t port;
    milliseconds stallLimit;
    milliseconds handshakeTimeout;
    std::string expected;  // after "read tcp <address>: i/o timeout "
  };
  // This stall concerns the third case; the first two connect to the silent listener and do not
  // reach the simulator.
  ASSERT_TRUE(sim_->admin("fault", {{"operation", "register"}, {"stall", 8}}).ok());
  for (const Case& c : std::vector<Case>{
           {"silent server", silent.port(), 1s, 10s, "tls handshake: "},
           // No stall limit: the handshake's own bound ends it.
           {"silent server, handshake bound", silent.port(), 0s, 1s, "tls handshake: "},
           {"server that reads the request and never answers", sim_->apiPort(), 1s, 10s, ""}}) {
    Settings settings = simSettings();
    settings.dialer.port = c.port;
    settings.dialer.stallLimit = c.stallLimit;
    settings.dialer.handshakeTimeout = c.handshakeTimeout;
    lines_.clear();
    // The dialer is built in the constructor from the settings, so each case needs its own module.
    Module module(
        settings, [this](std::string_view line) { lines_.emplace_back(line); }, systemRandom(),
        randomIp_);
    module.IdentityFile = module_->IdentityFile;
    module.ProfileFile = module_->ProfileFile;
    auto began = steady_clock::now();
    Status done = module.LoadOrCreateIdentity();
    auto took = steady_clock::now() - began;
    ASSERT_FALSE(done.ok()) << c.name;
    // The first case expects "tls handshake: read tcp <address>:<port>: i/o timeout (no byte for 1
    // s)". A stall limit of zero selects the other wording, for the handshake's own bound.
    std::string expected =
        c.expected + "read tcp " + randomIp_.lastRandomIP() + ":" + std::to_string(c.port) +
        ": i/o timeout (" +
        (c.stallLimit.count() ? "no byte for 1 s" : "tls handshake not done within 1 s") + ")";
    EXPECT_EQ(done.error().message(), expected) << c.name;
    EXPECT_EQ(lines_.back(), "sending request to remote server " + expected) << c.name;
    // Six seconds leaves room for a slow machine but is below the 10 s handshake timeout of two
    // cases, so waiting for that instead of the stall limit would fail here.
    EXPECT_LT(took, 6s) << c.name;
    // Registration did not finish, so there is no account to save.
    EXPECT_FALSE(fs::exists(module.IdentityFile)) << c.name;
  }
}

TEST(WarpKeys, X25519AndSizes) {
  // RFC 7748, section 6.1.
  const uint8_t alice[] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                           0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                           0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  auto key = NewKey(alice, sizeof alice);
  ASSERT_TRUE(key.ok());
  auto pub = publicKeyOf(*key);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(keyText(*pub), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  // One byte short: a key of the wrong size is refused, not filled up.
  auto shortKey = NewKey(alice, 31);
  ASSERT_FALSE(shortKey.ok());
  EXPECT_EQ(shortKey.error().message(), "wgtypes: incorrect key size: 31");

  std::vector<std::string> lines;
  RandomIp ip;
  // The random source fails on each call. Empty settings will do, as making keys opens no
  // connection.
  Module failing(
      Settings{}, [&](std::string_view l) { lines.emplace_back(l); },
      [](uint8_t*, size_t) -> Status { return Error("entropy gone"); }, ip);
  auto pair = failing.genKeyPair();
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().message(), "wgtypes: failed to read random bytes: entropy gone");
  // The error has to be both returned and printed, with the printed line adding its own prefix.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Error generating private key: wgtypes: failed to read random bytes: "
                       "entropy gone"}));
}

TEST(WarpRandomIp, SkipsNetworkBroadcastAndRepeats) {
  // Scripted draws: .0, .255, .7, .7 again, .8
  std::vector<std::array<uint8_t, 4>> draws = {
      {9, 9, 9, 0}, {9, 9, 9, 255}, {1, 2, 3, 7}, {1, 2, 3, 7}, {5, 5, 5, 8}};
  size_t next = 0;
  // Hands out the scripted draws in turn, and `next` counts how many were used.
  RandomIp ip([&](uint8_t* out, size_t n) -> Status {
    std::copy(draws[next].begin(), draws[next].begin() + static_cast<long>(n), out);
    ++next;
    return {};
  });
  // Uses three draws: .0 and .255 are rejected as network and broadcast address, then .7 is taken.
  // The next call rejects .7 as a repeat and takes .8.
  EXPECT_EQ(*ip.RandomIPFromRange("141.101.113.0/24"), "141.101.113.7");
  EXPECT_EQ(*ip.RandomIPFromRange("141.101.113.0/24"), "141.101.113.8");
  // All five draws used shows that each rejected address cost exactly one new draw.
  EXPECT_EQ(next, draws.size());

  RandomIp real;
  std::string previous;
  // With 256 possible last bytes, 2000 rounds would hit each reserved address about 8 times if it
  // were not filtered out.
  for (int i = 0; i < 2000; ++i) {
    auto a = real.RandomIPFromRange("141.101.113.0/24");
    ASSERT_TRUE(a.ok());
    EXPECT_NE(*a, "141.101.113.0");
    EXPECT_NE(*a, "141.101.113.255");
    EXPECT_NE(*a, previous);
    EXPECT_EQ(a->rfind("141.101.113.", 0), 0u);
    previous = *a;
  }
  // Covers a missing prefix length, an octet above 255, and lengths on either side of the accepted
  // ones, each with its exact text.
  for (auto [range, error] : std::vector<std::pair<std::string, std::string>>{
           {"141.101.113.0", "invalid CIDR address: 141.101.113.0"},
           {"300.1.1.0/24", "invalid CIDR address: 300.1.1.0/24"},
           {"10.0.0.0/20", "unsupported prefix length 20 in 10.0.0.0/20"},
           {"10.0.0.0/32", "unsupported prefix length 32 in 10.0.0.0/32"}}) {
    auto r = real.RandomIPFromRange(range);
    ASSERT_FALSE(r.ok()) << range;
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST(WarpTimestamp, Rfc3339WithTrimmedFraction) {
  const char* saved = std::getenv("TZ");
  // Copied because changing the environment may invalidate the pointer that getenv returned.
  std::string savedTz = saved ? saved : "";
  // Both forms are read alike by glibc and by Windows' C runtime.
  setTimeZone("UTC0");
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000)};
  EXPECT_EQ(rfc3339Nano(t), "2023-11-14T22:13:20Z");
  // 120 ms shows that trailing zeros are dropped, and the line above shows that a whole second has
  // no fraction at all.
  EXPECT_EQ(rfc3339Nano(t + milliseconds(120)), "2023-11-14T22:13:20.12Z");
  setTimeZone("EST5");
  // In a TZ value the number counts hours west of UTC, so "EST5" gives the offset -05:00. The 5 ns
  // check that leading zeros are kept.
  EXPECT_EQ(rfc3339Nano(t + nanoseconds(5)), "2023-11-14T17:13:20.000000005-05:00");
  // The zone belongs to the whole process, so it is put back for the tests that follow; a variable
  // that was unset is cleared again.
  setTimeZone(saved ? savedTz.c_str() : nullptr);
}

TEST(WarpUrls, Builders) {
  // Declared before the module, which keeps a reference to it.
  RandomIp ip;
  Module m(
      Settings{.apiHost = "api.example"}, [](std::string_view) {}, systemRandom(), ip);
  EXPECT_EQ(m.apiBaseURL(), "https://api.example/v0a1922/reg");
  EXPECT_EQ(m.getAccountURL("id1"), "https://api.example/v0a1922/reg/id1/account");
  EXPECT_EQ(m.getDevicesURL("id1"), "https://api.example/v0a1922/reg/id1/account/devices");
  // Two different ids show which place each argument takes, which setDeviceActive could not
  // reveal, as it passes the same id twice.
  EXPECT_EQ(m.getAccountRegURL("id1", "d2"), "https://api.example/v0a1922/reg/id1/account/reg/d2");
}

}  // namespace
}  // namespace quillnet::enginebridge::warp
