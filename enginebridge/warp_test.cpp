/*
 * Tests the provisioning of both WARP devices and the outbounds built from them, against a
 * simulator of the registration API. The fixture gives each test its own module, reader and pair
 * of device folders, and a captured log. Most tests run the set-up, damage a file or inject a
 * fault through the simulator, run it again and compare files, request counts or exact JSON. The
 * conversion of endpoints is tested apart, without the simulator.
 */
#include "enginebridge/warp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "enginebridge/internal/warp/sim_fixture.h"

namespace quillnet::enginebridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as empty text, not as an error.
std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fails for every name, so a test that passes has not relied on the reader resolving a host.
Result<std::string> noResolve(const std::string& host) {
  return errorf("lookup {}: no such host", host);
}

class WarpOutboundsTest : public warp::testing::WarpSimTest {
 protected:
  void SetUp() override {
    WarpSimTest::SetUp();
    // The base set-up may skip or fail fatally, and a return from it does not stop this method;
    // without the check the code below would go on with a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // The set-up is expected to find its folders in place; MissingDirectoryFailsAfterRegistering
    // covers the case where one is absent.
    fs::create_directories(folder_ / "warp-primary");
    fs::create_directories(folder_ / "warp-secondary");
    // Module and reader share one randomIp_, and the module's own log lines are dropped; logged_
    // receives only what WarpOutbounds reports.
    module_ = std::make_unique<warp::Module>(
        simSettings(), [](std::string_view) {}, warp::systemRandom(), randomIp_);
    outbounds_ = std::make_unique<WarpOutbounds>(
        *module_, reader_,
        WarpDirectories{.primary = (folder_ / "warp-primary").string(),
                        .secondary = (folder_ / "warp-secondary").string()},
        [this](std::string_view line) { logged_.emplace_back(line); });
  }
  // The simulator's list keeps growing during a test, so callers compare the count before and
  // after a step.
  size_t requestCount() { return (*sim_->state())["requests"].size(); }
  fs::path profile(const char* device) { return folder_ / device / "wgcf-profile.ini"; }
  fs::path identity(const char* device) { return folder_ / device / "wgcf-identity.json"; }

  // Both devices provisioned: files owner-only, the chained outbounds build from the profiles.
  void expectRepaired() {
    // An ASSERT that fails in here leaves only this helper, not the test that called it.
    for (const char* device : {"warp-primary", "warp-secondary"}) {
      for (const char* name : {"wgcf-identity.json", "wgcf-profile.ini"}) {
        fs::path path = folder_ / device / name;
        ASSERT_TRUE(fs::exists(path)) << path;
#ifndef _WIN32
        // Windows keeps the owner-only rule in an access list, which the mode does not show.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << path;
#endif
      }
      // Parsing without exceptions turns a missing or broken file into a discarded value, so the
      // check below fails and names the device instead of throwing.
      json identity = json::parse(readAll(folder_ / device / "wgcf-identity.json"), nullptr, false);
      EXPECT_TRUE(identity.is_object() && identity.contains("private_key")) << device;
    }
    // The chained form reads both profiles, so one call proves that each can be parsed and
    // converted.
    auto chained = outbounds_->WarpGetOutbounds("warp", "127.0.0.1:2408", true);
    ASSERT_TRUE(chained.ok()) << chained.error().message();
    EXPECT_EQ(json::parse(*chained).size(), 2u);
  }

  // Order matters: reader_ takes randomIp_, and outbounds_ holds references to module_ and
  // reader_, so it is declared after them and destroyed first.
  warp::RandomIp randomIp_;
  ws::ProfileReader reader_{"engage.warp.test", randomIp_, &noResolve};
  std::unique_ptr<warp::Module> module_;
  std::unique_ptr<WarpOutbounds> outbounds_;
  std::vector<std::string> logged_;
};

// Builds the exact text of one outbound, so a changed member order fails the comparison just as a
// changed value does. Only tag, detour, private key and the two addresses vary; server and port
// match the endpoint that the tests pass. An empty detour drops the member, as outboundJson does.
std::string expectedOutbound(const std::string& tag, const std::string& detour,
                             const std::string& privateKey, const std::string& v4,
                             const std::string& v6) {
  std::string zero = ws::kZeroKey;
  return R"({"type":"wireguard","tag":")" + tag + "\"" +
         (detour.empty() ? "" : R"(,"detour":")" + detour + "\"") +
         R"(,"tls_fragment":{},"local_address":[")" + v4 + R"(/24",")" + v6 +
         R"(/128"],"private_key":")" + privateKey +
         R"(","peers":[{"server":"127.0.0.1","server_port":2408,"public_key":")" + zero +
         R"(","pre_shared_key":")" + zero +
         R"(","allowed_ips":["0.0.0.0/0","::/0"]}],"server":"","server_port":0,)"
         R"("peer_public_key":"","mtu":1420})";
}

// Walks one pair of devices through its life: first provisioning, both forms of outbounds, reuse
// without traffic, then repair of one device while the other keeps its files.
TEST_F(WarpOutboundsTest, ProvisionsBothDevicesAndBuildsPlainAndChainedOutbounds) {
  Status setup = outbounds_->WarpSetupFree();
  ASSERT_TRUE(setup.ok()) << setup.error().message();
  // The set-up handles the secondary last, so the module is left pointing at that device's files.
  EXPECT_EQ(module_->IdentityFile, (folder_ / "warp-secondary" / "wgcf-identity.json").string());
  // The two profiles differ in their DNS line, so swapped directories would show here.
  EXPECT_NE(readAll(profile("warp-primary")).find("DNS = 8.8.8.8\n"), std::string::npos);
  EXPECT_NE(readAll(profile("warp-secondary")).find("DNS = 8.8.4.4\n"), std::string::npos);
  std::string primaryKey = json::parse(readAll(identity("warp-primary")))["private_key"];
  std::string secondaryKey = json::parse(readAll(identity("warp-secondary")))["private_key"];

  auto plain = outbounds_->WarpGetOutbounds("warp", "127.0.0.1:2408", false);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(
      *plain,
      "[" + expectedOutbound("warp", "", primaryKey, "100.96.0.2", "fd00:5ca1:ab1e::2") + "]");
  auto chained = outbounds_->WarpGetOutbounds("warp", "127.0.0.1:2408", true);
  ASSERT_TRUE(chained.ok()) << chained.error().message();
  // Two entries in this order: the caller's tag with the secondary's key and a detour to
  // "primary", then the primary under that tag with no detour.
  EXPECT_EQ(
      *chained,
      "[" + expectedOutbound("warp", "primary", secondaryKey, "100.96.0.3", "fd00:5ca1:ab1e::3") +
          "," + expectedOutbound("primary", "", primaryKey, "100.96.0.2", "fd00:5ca1:ab1e::2") +
          "]");

  // Provisioned devices are reused without a request.
  size_t before = requestCount();
  ASSERT_TRUE(outbounds_->WarpSetupFree().ok());
  EXPECT_EQ(requestCount(), before);

  // A broken secondary identity registers only a new secondary device.
  std::string primaryProfile = readAll(profile("warp-primary"));
  // Opening the stream truncates the file, so the good identity is gone and only this fragment
  // remains.
  std::ofstream(identity("warp-secondary")) << "{broken";
  ASSERT_TRUE(outbounds_->WarpSetupFree().ok());
  auto state = sim_->state();
  // Two devices from the first set-up plus the one that replaces the broken secondary.
  EXPECT_EQ((*state)["devices"].size(), 3u);
  // The old count is also the index of the first new request: with n requests before, entry n is
  // the first one the repair sent.
  EXPECT_EQ((*state)["requests"][before]["method"], "POST");
  EXPECT_EQ(readAll(profile("warp-primary")), primaryProfile);
  // A different private key shows that a new identity was made and the old one not restored.
  EXPECT_NE(json::parse(readAll(identity("warp-secondary")))["private_key"], secondaryKey);
}

TEST_F(WarpOutboundsTest, FailingPrimaryLeavesTheSecondaryUntouched) {
  // Registration still works and the step after it fails, so the primary stops halfway.
  ASSERT_TRUE(sim_->admin("fault", {{"operation", "config"}, {"status", 500}}).ok());
  Status setup = outbounds_->WarpSetupFree();
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error().message(), "error: error getting config, status 500");
  // The same text is returned and logged once; the "error: " prefix is added by setupDevice.
  EXPECT_EQ(logged_, std::vector<std::string>{"error: error getting config, status 500"});
  EXPECT_EQ(requestCount(), 2u);  // the primary's registration and configuration only
  // An empty folder shows that the set-up returned before it reached the second device.
  EXPECT_TRUE(fs::is_empty(folder_ / "warp-secondary"));
}

// Only the secondary's folder is missing, so the primary is provisioned normally and the failure
// comes from writing the secondary's files.
TEST_F(WarpOutboundsTest, MissingDirectoryFailsAfterRegistering) {
  fs::remove_all(folder_ / "warp-secondary");
  Status setup = outbounds_->WarpSetupFree();
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error().message(), "error: unable to enable write config file, Error: open " +
                                         profile("warp-secondary").string() +
                                         ": No such file or directory");
  // The simulator counts two devices: the secondary was registered before its files failed to be
  // written.
  EXPECT_EQ((*sim_->state())["devices"].size(), 2u);
}

// No set-up has run, so the folder exists without a profile. WarpGetOutbounds passes the reader's
// error on without the "error: " prefix that set-up adds, and logs nothing.
TEST_F(WarpOutboundsTest, UnreadableProfileIsReturnedUnchanged) {
  auto missing = outbounds_->WarpGetOutbounds("warp", "127.0.0.1:2408", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + profile("warp-primary").string() + ": No such file or directory");
}

// A device with one peer and one address, in which only the endpoint varies; std::nullopt stands
// for a peer that has none.
ws::DeviceConfig deviceWithEndpoint(std::optional<std::string> endpoint) {
  ws::DeviceConfig d;
  d.SecretKey = "k";
  d.Endpoint = {{"10.0.0.2", 32}};
  d.MTU = 1300;
  d.Peers.push_back(ws::PeerConfig{.PublicKey = "p",
                                   .PreSharedKey = ws::kZeroKey,
                                   .Endpoint = std::move(endpoint),
                                   .AllowedIPs = {{"0.0.0.0", 0}}});
  return d;
}

// Covers both endpoint forms and each error that convertConfig can return. A single local address
// is kept as a list here, since the collapse to one text happens only when the JSON is written.
TEST(ConvertConfig, EndpointsAndErrors) {
  auto v4 = convertConfig(deviceWithEndpoint("198.51.100.1:500"));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->peers[0].server, "198.51.100.1");
  EXPECT_EQ(v4->peers[0].serverPort, 500);
  EXPECT_EQ(v4->localAddress, std::vector<std::string>{"10.0.0.2/32"});
  EXPECT_EQ(v4->mtu, 1300u);
  // The brackets must be gone from the host, because server and port are separate fields in the
  // result.
  auto v6 = convertConfig(deviceWithEndpoint("[2001:db8::1]:2408"));
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_EQ(v6->peers[0].server, "2001:db8::1");
  EXPECT_EQ(v6->peers[0].serverPort, 2408);
  // The bracketed address without a port contains colons, yet must report a missing port: only
  // "]:" counts as the separator there. 70000 is a valid number above 65535, so it gives a range
  // error and not a syntax error.
  for (auto [endpoint, error] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"198.51.100.1", "endpoint has no port"},
           {"[2001:db8::1]", "endpoint has no port"},
           {"198.51.100.1:70000", "strconv.ParseUint: parsing \"70000\": value out of range"},
           {"198.51.100.1:x", "strconv.ParseUint: parsing \"x\": invalid syntax"},
           {std::nullopt, "peer has no endpoint"}}) {
    auto converted = convertConfig(deviceWithEndpoint(endpoint));
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error().message(), error);
  }
}

// A set-up that fails at any step of the registration API leaves files that the next attempt
// repairs: both devices end with an owner-only identity and a profile that reads.

struct StepFault {
  // Becomes the last part of the test's name, so it must be unique and made of characters that
  // GoogleTest allows there.
  const char* name;
  json fault;          // one reply of the simulator, then it answers normally again
  bool secondaryOnly;  // the primary is provisioned first; the fault hits the secondary
};

// Adds the parameter to the same fixture, so each fault runs with fresh folders and the helpers
// above.
class WarpStepFaultTest : public WarpOutboundsTest,
                          public ::testing::WithParamInterface<StepFault> {};

// Each case makes one set-up fail at a chosen request, then runs it again with nothing cleaned up
// between. The second run starts from whatever files the first one left, and that state is what is
// under test.
TEST_P(WarpStepFaultTest, NextAttemptRepairs) {
  const StepFault& c = GetParam();
  std::string primaryProfile;
  if (c.secondaryOnly) {
    ASSERT_TRUE(outbounds_->WarpSetupFree().ok());
    primaryProfile = readAll(folder_ / "warp-primary" / "wgcf-profile.ini");
    // Emptying this folder makes the secondary unprovisioned while the primary stays complete. The
    // next set-up then sends requests for the secondary alone, so the fault cannot hit the
    // primary.
    fs::remove_all(folder_ / "warp-secondary");
    fs::create_directories(folder_ / "warp-secondary");
  }
  json fault = c.fault;
  // Limits the fault to one reply, so that the second attempt meets a working API.
  fault["once"] = true;
  ASSERT_TRUE(sim_->admin("fault", fault).ok());
  Status failed = outbounds_->WarpSetupFree();
  // Without this check a fault that matched no request would let the test pass without any repair.
  ASSERT_FALSE(failed.ok()) << "the fault did not fail the set-up";

  Status again = outbounds_->WarpSetupFree();
  ASSERT_TRUE(again.ok()) << again.error().message();
  expectRepaired();
  if (c.secondaryOnly) {
    // Equal text shows that repairing the secondary did not rewrite the primary's profile.
    EXPECT_EQ(readAll(folder_ / "warp-primary" / "wgcf-profile.ini"), primaryProfile);
  }
}

// The cases follow the API's steps: refused or unusable replies to registration, then failures of
// the later requests, and last the same kind of fault on the secondary only.
INSTANTIATE_TEST_SUITE_P(
    EachStep, WarpStepFaultTest,
    ::testing::Values(
        StepFault{"RegisterRefused", {{"operation", "register"}, {"status", 503}}, false},
        StepFault{"RegisterNotJson",
                  {{"operation", "register"}, {"status", 200}, {"body", "<html>"}},
                  false},
        // The failed registration's body still names a device; it is saved and then unusable.
        StepFault{"RegisterErrorWithGhostDevice",
                  {{"operation", "register"},
                   {"status", 500},
                   {"body", {{"id", "ghost"}, {"token", "t"}}}},
                  false},
        StepFault{"Config", {{"operation", "config"}, {"status", 500}}, false},
        StepFault{"ConfigWithoutPeers",
                  {{"operation", "config"},
                   {"status", 200},
                   {"body", {{"config", {{"peers", json::array()}}}}}},
                  false},
        StepFault{"Devices", {{"operation", "devices"}, {"status", 502}}, false},
        StepFault{"Enable", {{"operation", "enable"}, {"status", 403}}, false},
        StepFault{"SecondaryRegister", {{"operation", "register"}, {"status", 500}}, true},
        StepFault{"SecondaryConfig", {{"operation", "config"}, {"status", 500}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The module must not take an identity alone as a provisioned device. The test asks that the pair
// works again; it does not check whether the key changed.
TEST_F(WarpOutboundsTest, IdentityWithoutProfileIsReplaced) {
  ASSERT_TRUE(outbounds_->WarpSetupFree().ok());
  // What a set-up that stopped between the identity and the profile leaves behind.
  fs::remove(folder_ / "warp-primary" / "wgcf-profile.ini");
  ASSERT_TRUE(outbounds_->WarpSetupFree().ok());
  expectRepaired();
}

// A profile without its key (cut short by an in-place write of an older version, or edited by
// hand) beside a good identity is made anew, not reused and failing on every later start.
TEST_F(WarpOutboundsTest, TruncatedProfileIsReplaced) {
  ASSERT_TRUE(outbounds_->WarpSetupFree().ok());
  // Leaves a file that exists and has a section header but no key, so testing for existence alone
  // would keep it.
  std::ofstream(folder_ / "warp-primary" / "wgcf-profile.ini", std::ios::trunc) << "[Interface]\n";
  ASSERT_TRUE(outbounds_->WarpSetupFree().ok());
  expectRepaired();
}

// Profiles that the reader takes are kept, in whatever form they are written, and checking them
// looks up no name.
TEST_F(WarpOutboundsTest, ProfilesTheReaderTakesAreKept) {
  ASSERT_TRUE(outbounds_->WarpSetupFree().ok());
  std::string key = json::parse(readAll(identity("warp-primary")))["private_key"];
  // Section and key names are in lower case, and the endpoint's host lies under the reserved
  // .invalid domain, so a check that tried to resolve it would fail and the profile would be
  // replaced.
  std::string lowered =
      "[interface]\nprivatekey = " + key +
      "\naddress = 100.96.0.2/24\ndns = 1.1.1.1\n[peer]\npublickey = " + ws::kZeroKey +
      "\nallowedips = 0.0.0.0/0\nendpoint = unresolvable.invalid:2408\n";
  std::ofstream(profile("warp-primary"), std::ios::trunc) << lowered;
  // The secondary's profile moved elsewhere, its file pointing there.
  fs::path moved = folder_ / "moved.ini";
  fs::rename(profile("warp-secondary"), moved);
  // The file left in the folder holds only a pointer to the moved profile, with no key of its own.
  std::string redirect = "WGConfig = " + moved.string() + "\n";
  std::ofstream(profile("warp-secondary")) << redirect;
  size_t before = requestCount();

  ASSERT_TRUE(outbounds_->WarpSetupFree().ok());
  // No new request means that neither device was registered again; the two text comparisons below
  // show that the files were not rewritten either.
  EXPECT_EQ(requestCount(), before);
  EXPECT_EQ(readAll(profile("warp-primary")), lowered);
  EXPECT_EQ(readAll(profile("warp-secondary")), redirect);
  // Checking left the process reader's count of DNS replacements alone.
  EXPECT_EQ(reader_.replacements(), 0);
  // Reading must follow the redirection for the secondary. For the primary, the endpoint passed
  // here has to take the place of the unresolvable host in the file, as noResolve would fail a
  // lookup.
  auto chained = outbounds_->WarpGetOutbounds("warp", "127.0.0.1:2408", true);
  ASSERT_TRUE(chained.ok()) << chained.error().message();
}

// API values with control characters would write lines of the sender's choosing into the
// profile: the step fails and nothing is written.
TEST_F(WarpOutboundsTest, ApiValuesWithControlCharactersAreRefused) {
  // The line break in host would end the endpoint line and open a second [Peer] section if it were
  // copied into a profile.
  json peer = {{"public_key", ws::kZeroKey},
               {"endpoint",
                {{"host", "engage.warp.test:2408\n[Peer]\nPublicKey = injected"},
                 {"v4", "127.0.0.1:2408"},
                 {"v6", "[::1]:2408"}}}};
  // Everything else in this reply is well formed, so the refusal can only come from the host
  // value.
  json config = {{"warp_enabled", true},
                 {"account", {{"account_type", "free"}, {"warp_plus", false}}},
                 {"config",
                  {{"interface", {{"addresses", {{"v4", "100.96.0.2"}, {"v6", "fd00::2"}}}}},
                   {"peers", json::array({peer})}}}};
  struct Case {
    json fault;
    std::string error;
  };
  // The cases use different control characters: a carriage return with a line feed, U+0085, which
  // lies outside ASCII, and a lone line feed. The configuration case stands last because
  // registration has succeeded by then and may leave an identity behind for a later round.
  for (const Case& c : std::vector<Case>{
           {{{"operation", "register"},
             {"status", 200},
             {"body", {{"id", "dev\r\nX-Injected: 1"}, {"token", "t"}}}},
            "error: registration response \"id\" holds a control character"},
           {{{"operation", "register"},
             {"status", 200},
             {"body", {{"id", "dev"}, {"token", "t\u0085"}}}},
            "error: registration response \"token\" holds a control character"},
           {{{"operation", "config"}, {"status", 200}, {"body", config}},
            "error: configuration member \"endpoint.host\" holds a control character"}}) {
    ASSERT_TRUE(sim_->admin("fault", c.fault).ok());
    Status setup = outbounds_->WarpSetupFree();
    ASSERT_FALSE(setup.ok());
    EXPECT_EQ(setup.error().message(), c.error);
    EXPECT_FALSE(fs::exists(profile("warp-primary")));
    // The identity is checked only when registration itself was refused; in the configuration case
    // that step has already passed.
    if (c.fault["operation"] == "register") {
      EXPECT_FALSE(fs::exists(identity("warp-primary")));
    }
    // These faults are set without "once", so they are cleared before the next case sets its own.
    ASSERT_TRUE(sim_->admin("clear-faults").ok());
  }
}

}  // namespace
}  // namespace quillnet::enginebridge
