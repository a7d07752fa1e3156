// A Special start whose WARP registration meets a peer that takes the connection and never
// answers (a captive portal, a filter that stalls after the server name): it must fail within
// the client's limit and leave the service free for the next start.

#include <gtest/gtest.h>

#include <future>

#include "enginebridge/internal/warp/test_tls_server.h"
#include "enginebridge/warp.h"
#include "tunnel/test_store.h"
#include "tunnel/vpn_service.h"

namespace quillnet::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DroppedEvents : public EventSink {
 public:
  // Events play no part in what this test checks, so they are discarded.
  void emit(std::string_view, const json&) override {}
};

// Fails for every name, so the reader in this test cannot depend on DNS.
Result<std::string> noResolve(const std::string& host) {
  return errorf("lookup {}: no such host", host);
}

// Runs the start on a second thread against a listener that never replies, then checks three
// things: the error text, the single logged line, and that the service accepts another start.
TEST(WarpStallTest, SpecialStartAgainstASilentApiFailsInTimeAndTheNextStartWorks) {
  testing::TestStore store;
  catalogue::rUpdtServerList list;
  list.Servers = {
      {.ID = "s1",
       .Config = json{{"outbounds", json::array({{{"type", "direct"}, {"tag", "x"}}})}}.dump()}};
  ASSERT_NO_FATAL_FAILURE(store.fill(list));
  auto silent = std::make_unique<enginebridge::warp::testing::StallingListener>();
  if (!silent->ok()) GTEST_SKIP() << "cannot bind to the loopback device (needs root)";

  enginebridge::warp::RandomIp randomIp;
  // The dial range is loopback and the port is the listener's, so the registration connects
  // locally; the 1 s stall limit is what should end it.
  enginebridge::warp::Module module(
      {.apiHost = "api.warp.test",
       .dialer = {.dialRange = "127.0.0.0/24",
                  .port = silent->port(),
                  .stallLimit = 1s,
                  .systemRoots = false}},
      [](std::string_view) {}, enginebridge::warp::systemRandom(), randomIp);
  enginebridge::ws::ProfileReader reader("engage.warp.test", randomIp, &noResolve);
  // Declared before warp, whose log callback writes to it by reference.
  std::vector<std::string> logged;
  enginebridge::WarpOutbounds warp(module, reader,
                                   {.primary = (store.dir() / "warp-primary").string(),
                                    .secondary = (store.dir() / "warp-secondary").string()},
                                   [&logged](std::string_view line) { logged.emplace_back(line); });

  VPNService::Options options;
  options.baseDir = store.dir().string();
  options.lookupAsn = []() -> Result<std::string> { return Error("network lookup failed"); };
  options.templateSettings = {.probeUrl = "https://127.0.0.1:9/", .plainResolver = "127.0.0.1"};
  options.groupClientDelay = 20ms;
  options.statusClientDelay = 30ms;
  // The callbacks capture warp by reference. It is declared before service and so is destroyed
  // after it.
  options.warp = {
      .setup = [&warp] { return warp.WarpSetupFree(); },
      .outbounds = [&warp](const std::string& tag, const std::string& endpoint,
                           bool chained) { return warp.WarpGetOutbounds(tag, endpoint, chained); },
      .resolve = [](const std::string&) -> Result<std::vector<std::string>> {
        // A fixed loopback answer keeps name resolution off the network.
        return std::vector<std::string>{"127.0.0.9"};
      },
      .endpointHost = "engage.warp.test",
      .directories = {(store.dir() / "warp-secondary").string(),
                      (store.dir() / "warp-primary").string()},
      .nowSeconds = [] { return int64_t{0}; },
  };
  DroppedEvents events;
  auto service = VPNService::NewVPNService(*store, events, options);
  ASSERT_TRUE(service.ok()) << service.error().message();

  // A separate thread lets the wait below be bounded. The future of std::async blocks in its
  // destructor, so leaving the test with the start still stalled would hang.
  auto special = std::async(std::launch::async,
                            [&] { return (*service)->Start(2, false, false, "", true, {}); });
  if (special.wait_for(20s) != std::future_status::ready) {
    // Closing the listener resets the stalled connection, so that the start ends and the test
    // can report instead of hanging.
    silent.reset();
    special.wait();
    FAIL() << "the Special start still waited after 20 s";
  }
  Status failed = special.get();
  ASSERT_FALSE(failed.ok());
  // Read only after get() has returned, so the address is the last one picked during the failed
  // start.
  std::string expected = "error: tls handshake: read tcp " + randomIp.lastRandomIP() + ":" +
                         std::to_string(silent->port()) + ": i/o timeout (no byte for 1 s)";
  EXPECT_EQ(failed.error().message(), expected);
  // Exactly one line: the primary's failure ended the set-up, and the secondary was not tried.
  EXPECT_EQ(logged, std::vector<std::string>{expected});
  EXPECT_FALSE((*service)->CheckBusy());

  // The listener is still up and silent here, so this start has to work without a registration.
  Status next = (*service)->Start(0, false, false, "", false, {});
  EXPECT_TRUE(next.ok()) << next.error().message();
  (*service)->Stop();
}

}  // namespace
}  // namespace quillnet::tunnel
