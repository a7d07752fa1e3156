// Runs a whole session the way the page drives it (sign-in, account, catalogue refresh, server
// list, latency-only start and stop, all through the shell's call dispatch at its most talkative
// log level) and checks that nothing secret reached standard output or standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/test_support.h"
#include "provider/data.h"
#include "shell/bridge.h"
#include "shell/registry.h"
#include "tools/provider_sim/provider_sim_process.h"
#include "tunnel/vpn_service.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace et = engine::testing;

// The failed sign-in sends this text with an "x" appended, so a search for it also finds a leak of
// the wrong password.
constexpr const char* kPassword = "pw-Opal-Harbour-5521";

// Sends standard output and standard error to a file while it lives.
class CapturedOutput {
 public:
  // Works on the file descriptors, so it catches C stdio, C++ streams and direct writes alike.
  // Flushing first keeps text buffered before the capture out of the file; the duplicates remember
  // where both streams went.
  explicit CapturedOutput(const fs::path& file) : file_(file) {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = ::dup(STDOUT_FILENO);
    savedErr_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Also runs when a failed assertion leaves the session early, so later test messages reach the
  // real output again.
  ~CapturedOutput() { restore(); }

  // Ends the capture and returns everything written meanwhile.
  std::string finish() {
    // Restoring first flushes the buffers into the file; reading before that could miss the last
    // lines.
    restore();
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void restore() {
    // Both finish and the destructor come here. After the first call the saved descriptors are -1,
    // so the second does nothing and cannot close a number that has since been reused.
    if (savedOut_ < 0) return;
    // Must happen before the descriptors are switched back, or text still buffered from the
    // session would go to the real output and escape the check.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, STDOUT_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

  fs::path file_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

std::string randomKey() {
  unsigned char key[32];
  randombytes_buf(key, sizeof key);
  // 32 bytes become 44 base64 characters, and the length macro adds one for the terminating zero,
  // which is also where the returned string ends.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, key, sizeof key, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

class NullEvents : public EventSink {
 public:
  void emit(std::string_view, const json&) override {}
};

// Secrets of every kind a provider document carries, each one unique in the whole output.
struct DocumentSecrets {
  std::string ssPassword = "ss-Quartz-Lantern-7781";
  std::string trojanPassword = "tj-Maple-Orbit-2290";
  std::string socksUser = "socks-user-Velvet";
  std::string socksPassword = "socks-Cobalt-Fern-3307";
  std::string vlessUuid = "3f0c8e52-9d1b-4a77-b3e6-5c2a9f10d4e8";
  std::string vmessUuid = "a61b7d90-2e4f-4c3a-8b15-f07d6e29c1a4";
  // WireGuard keys are 32 bytes in base64, so these are generated instead of being readable text
  // like the passwords.
  std::string wgPrivate = randomKey();
  std::string wgPreShared = randomKey();
};

json catalogueWith(const DocumentSecrets& s) {
  // Wraps one outbound as a catalogue entry. The id doubles as the title, so a search of the
  // output for the id covers both, and the protocol is copied from the outbound's own type.
  auto server = [](const std::string& id, json outbound) {
    return json{{"id", id},
                {"title", id},
                {"photo", "de"},
                {"protocol", outbound["type"]},
                {"operators", {"op-a"}},
                {"config_document", {{"outbounds", {outbound}}}}};
  };
  // Nothing listens on these ports: a latency test fails fast and reports 0.
  json base = {{"server", "127.0.0.1"}, {"tag", "proxy"}};
  // Copies the shared address and tag, then lays the extra fields over them; base itself stays
  // unchanged for the next server.
  auto with = [&](json extra) {
    json o = base;
    o.update(extra);
    return o;
  };
  // One account and seven servers. The session relies on that count twice: for the size of the
  // GetServers reply and for the alias "server-7". The last server is of type direct and has no
  // address or port, since it connects without a proxy.
  return {
      {"users",
       {{{"username", "demo"},
         {"password", kPassword},
         {"multilogin", "2"},
         {"expireDate", "2030-12-31 23:59:59"}}}},
      {"tokens", json::object()},
      {"ipinfo", {{"status", "success"}, {"as", "AS64500 Test"}}},
      {"catalogue",
       {{"operators", {{"op-a", "Alpha"}}},
        {"asns", {{"op-a", "AS64500"}}},
        {"special_setting", {{"enabled", false}, {"settings", {{"title", ""}, {"config", ""}}}}},
        {"servers",
         {server("srv-ss-Kestrel", with({{"type", "shadowsocks"},
                                         {"server_port", 1},
                                         {"method", "chacha20-ietf-poly1305"},
                                         {"password", s.ssPassword}})),
          server("srv-tj-Heron", with({{"type", "trojan"},
                                       {"server_port", 2},
                                       {"password", s.trojanPassword},
                                       {"tls", {{"enabled", true}, {"insecure", true}}}})),
          server("srv-socks-Wren", with({{"type", "socks"},
                                         {"server_port", 3},
                                         {"version", "5"},
                                         {"username", s.socksUser},
                                         {"password", s.socksPassword}})),
          server("srv-vless-Ibis",
                 with({{"type", "vless"}, {"server_port", 4}, {"uuid", s.vlessUuid}})),
          server("srv-vmess-Plover",
                 with({{"type", "vmess"}, {"server_port", 5}, {"uuid", s.vmessUuid}})),
          server("srv-wg-Tern", with({{"type", "wireguard"},
                                      {"server_port", 6},
                                      {"local_address", {"172.16.0.2/32"}},
                                      {"private_key", s.wgPrivate},
                                      {"peer_public_key", randomKey()},
                                      {"pre_shared_key", s.wgPreShared}})),
          server("srv-direct-Avocet", {{"type", "direct"}, {"tag", "proxy"}})}}}}};
}

class SessionSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // The file must be complete before the simulator starts with its path; the temporary stream
    // closes at the end of this statement.
    std::ofstream(dir_.path() / "catalogue.json") << catalogueWith(secrets_).dump(2);
    auto sim = tools::ProviderSimProcess::start(
        {.catalogueFile = (dir_.path() / "catalogue.json").string(),
         .keyHex = kKeyHex,
         .nonceHex = kNonceHex});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(sim).value();
  }

  // Calls a bound method through the dispatch and waits for the reply message.
  json call(shell::Dispatcher& dispatcher, const std::string& object, const std::string& method,
            json args) {
    // The reply may come from another thread, so it is handed over through a promise. The callback
    // holds that promise by reference, and get() below keeps this function from returning before a
    // reply exists.
    std::promise<std::string> reply;
    auto replied = reply.get_future();
    dispatcher.dispatch(
        json{{"id", ++id_}, {"object", object}, {"method", method}, {"args", args}}.dump(),
        [&reply](std::string message) { reply.set_value(std::move(message)); });
    EXPECT_EQ(replied.wait_for(60s), std::future_status::ready) << object << "." << method;
    return json::parse(replied.get());
  }

  // The simulator and Data get the same key and nonce, as each must open what the other seals. The
  // key is also one of the texts searched for in the output.
  static constexpr const char* kKeyHex = "5a17c0de5a17c0de5a17c0de5a17c0de";
  static constexpr const char* kNonceHex = "0badcafe0badcafe0badcafe";

  et::TempDir dir_;
  DocumentSecrets secrets_;
  std::unique_ptr<tools::ProviderSimProcess> sim_;
  int id_ = 0;
  // Known only once the provider has issued it, so it is kept here for the search after the
  // session.
  std::string token_;
  std::string output_;

  void runSession();
};

// Runs the session; fills token_ and output_.
void SessionSecretsTest::runSession() {
  // Declared outside the captured block, so it outlives the service that sends requests to its
  // URL.
  et::ProbeServer probe(false, 0ms);
  std::string& token = token_;
  std::string& output = output_;
  {
    // Starts before Data and the service are created, so whatever they write while starting up is
    // captured as well.
    CapturedOutput captured(dir_.path() / "output.txt");
    auto data = provider::Data::NewData({.host = sim_->providerHost(),
                                         .keyHex = kKeyHex,
                                         .nonceHex = kNonceHex,
                                         .extraCaFile = sim_->caFile(),
                                         .dbPath = (dir_.path() / "qn.db").string()});
    ASSERT_TRUE(data) << data.error().message();
    // Declared before the service that is given it, and so destroyed after it.
    NullEvents events;
    tunnel::VPNService::Options options;
    options.baseDir = dir_.path().string();
    // Answers the lookup locally with the number the catalogue lists for op-a, so the session does
    // not depend on an outside service.
    options.lookupAsn = [] { return Result<std::string>(std::string("AS64500")); };
    options.templateSettings = {.probeUrl = probe.url(), .plainResolver = "127.0.0.1"};
    options.groupClientDelay = 20ms;
    options.statusClientDelay = 30ms;
    auto service = tunnel::VPNService::NewVPNService((*data)->db(), events, options);
    ASSERT_TRUE(service) << service.error().message();

    shell::Registry registry;
    provider::Data* d = data->get();
    tunnel::VPNService* v = service->get();
    // The two names are what a call message must carry to reach the method, and they appear in the
    // log as "call Data.Login".
    registry.bind("Data", "Login", d, &provider::Data::Login);
    registry.bind("Data", "SetToken", d, &provider::Data::SetToken);
    registry.bind("Data", "Me", d, &provider::Data::Me);
    registry.bind("Data", "Update", d, &provider::Data::Update);
    registry.bind("Data", "GetServers", d, &provider::Data::GetServers);
    registry.bind("VPNService", "Start", v, &tunnel::VPNService::Start);
    registry.bind("VPNService", "Stop", v, &tunnel::VPNService::Stop);
    shell::Dispatcher dispatcher(registry, shell::LogLevel::Debug);

    // A failed sign-in first: its error travels through the log level too.
    EXPECT_EQ(call(dispatcher, "Data", "Login", {"demo", std::string(kPassword) + "x"})["error"],
              "wrong username or password");
    json login = call(dispatcher, "Data", "Login", {"demo", kPassword});
    ASSERT_TRUE(login["result"].is_string()) << login.dump();
    token = login["result"];
    call(dispatcher, "Data", "SetToken", {token});
    EXPECT_EQ(call(dispatcher, "Data", "Me", json::array())["result"]["username"], "demo");
    json update = call(dispatcher, "Data", "Update", json::array());
    // Tests for the key and not its value, so a call that succeeds without returning anything
    // would pass too.
    ASSERT_TRUE(update.contains("result")) << update.dump();
    EXPECT_EQ(call(dispatcher, "Data", "GetServers", json::array())["result"].size(), 7u);
    // The arguments are matched by position. The last one is built with json::array so that a
    // single address is still sent as a list.
    json start = call(dispatcher, "VPNService", "Start",
                      {0, false, false, "", false, json::array({"1.1.1.1"})});
    ASSERT_TRUE(start.contains("result")) << start.dump();
    // Let the latency test dial every server once.
    for (int i = 0; i < 200 && probe.requests() == 0; ++i) std::this_thread::sleep_for(20ms);
    // Six servers point at ports without a listener, so the direct one is what can reach the
    // probe. The loop above allows it 200 waits of 20 ms, about 4 seconds.
    EXPECT_GE(probe.requests(), 1);
    call(dispatcher, "VPNService", "Stop", json::array());
    // A start that cannot be built fails, with its own error text in the log.
    EXPECT_TRUE(call(dispatcher, "VPNService", "Start",
                     {0, false, false, "srv-nowhere", true, json::array()})
                    .contains("error"));
    // Finish outstanding calls, then close the service, and only then end the capture, so that
    // lines written during shutdown are searched too.
    dispatcher.wait();
    service->reset();
    output = captured.finish();
  }
  // The run was really captured: the shell and the service wrote their lines.
  EXPECT_NE(output.find("call Data.Login"), std::string::npos) << output;
  // Without such checks an empty output would pass the search for secrets.
  EXPECT_NE(output.find("Found port"), std::string::npos) << output;
  // The latency-only document was written out, its servers under their aliases.
  EXPECT_NE(output.find(R"("tag":"server-7")"), std::string::npos) << output;
}

TEST_F(SessionSecretsTest, NoSecretReachesTheOutput) {
  runSession();
  // A failed ASSERT inside runSession only leaves that function. Without this check the test would
  // go on with an empty token or an output that was never filled.
  if (HasFatalFailure()) return;
  const std::string& token = token_;
  const std::string& output = output_;
  const std::pair<std::string, std::string> secrets[] = {
      {"account password", kPassword},
      {"access token", token},
      {"payload key", kKeyHex},
      {"shadowsocks password", secrets_.ssPassword},
      {"trojan password", secrets_.trojanPassword},
      {"socks password", secrets_.socksPassword},
      {"vless uuid", secrets_.vlessUuid},
      {"vmess uuid", secrets_.vmessUuid},
      {"wireguard private key", secrets_.wgPrivate},
      {"wireguard pre-shared key", secrets_.wgPreShared},
      {"server id", "srv-ss-Kestrel"},
      {"server id", "srv-wg-Tern"},
      {"server id", "srv-direct-Avocet"},
  };
  for (const auto& [what, secret] : secrets) {
    // Searching for an empty string matches at position 0 and would be reported as a leak, so an
    // unset secret is caught here under its own name.
    ASSERT_FALSE(secret.empty()) << what;
    // Does not stop at the first hit, so one run reports each secret that leaked.
    EXPECT_EQ(output.find(secret), std::string::npos) << what << " in the output:\n" << output;
  }
}

// A proxy's user name is a credential too.
TEST_F(SessionSecretsTest, NoProxyUserNameReachesTheOutput) {
  // Runs a session of its own, because each test gets a new fixture with a new simulator and
  // directory.
  runSession();
  if (HasFatalFailure()) return;
  EXPECT_EQ(output_.find(secrets_.socksUser), std::string::npos) << output_;
}

}  // namespace
}  // namespace quillnet
