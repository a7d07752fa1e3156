#include "app/entry.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "app/bindings.h"
#include "app/endpoints.h"
#include "common/descriptors.h"
#include "common/log.h"
#include "common/owner_only.h"
#include "provider/asn.h"
#include "provider/data.h"
#include "speedtest/bridge.h"
#include "tunnel/vpn_service.h"
#ifdef QN_DEV_BUILD
#include "shell/browser.h"
#endif

namespace quillnet::app {
namespace {

App* gApp = nullptr;
provider::Data* gData = nullptr;

int fatal(const Error& error) {
  fatalLine(error.message());
  return 1;
}

#ifdef QN_DEV_BUILD
// Development binaries log calls and counts of events; QN_DEV_LOG=trace adds every event.
shell::LogLevel logLevel() {
  const char* choice = std::getenv("QN_DEV_LOG");
  return choice && std::string_view(choice) == "trace" ? shell::LogLevel::Trace
                                                       : shell::LogLevel::Debug;
}

// Development binaries may serve the page to a browser instead of opening the window.
bool browserTransport() {
  const char* choice = std::getenv("QN_DEV_TRANSPORT");
  return choice && std::string_view(choice) == "browser";
}

// The browser transport's port: QN_DEV_PORT keeps one address (and the browser's storage for
// it) across runs; otherwise the system picks one.
Result<std::uint16_t> browserPort() {
  const char* text = std::getenv("QN_DEV_PORT");
  if (!text || !*text) return std::uint16_t{0};
  std::uint16_t port = 0;
  std::string_view value(text);
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || end != value.data() + value.size()) {
    return errorf("QN_DEV_PORT: not a port: {}", value);
  }
  return port;
}
#else
shell::LogLevel logLevel() { return shell::LogLevel::Error; }
#endif

// Development binaries may run against a local world on other addresses than the build's:
// QN_DEV_ENDPOINTS names a JSON file of endpoints (see endpoints.h). The product reads none.
Result<Endpoints> chooseEndpoints() {
#ifdef QN_DEV_BUILD
  const char* file = std::getenv("QN_DEV_ENDPOINTS");
  if (file && *file) {
    std::ifstream in(file);
    if (!in) return errorf("endpoints: cannot read {}", file);
    std::ostringstream text;
    text << in.rdbuf();
    return endpointsFromJson(text.str());
  }
#endif
  return deploymentEndpoints();
}

}  // namespace

App* appRef() { return gApp; }
provider::Data* dataRef() { return gData; }

int runEntry(const shell::AssetTree& page, const ExtraBindings& extra) {
  // Every relayed connection holds descriptors; the usual soft limit is far below what a busy
  // tunnel needs.
  raiseOpenFileLimit();
  // The catalogue, the engine's files and the WARP identities are the user's alone.
  files::createOwnerOnly();
  auto app = std::make_unique<App>();
  gApp = app.get();

  Result<Endpoints> endpoints = chooseEndpoints();
  if (!endpoints) return fatal(endpoints.error());
  const Endpoints& at = *endpoints;

  auto data = provider::Data::NewData(provider::DataOptions{.host = at.providerHost,
                                                            .keyHex = at.payloadKeyHex,
                                                            .nonceHex = at.payloadNonceHex,
                                                            .extraCaFile = at.extraCaFile});
  if (!data) return fatal(data.error());
  gData = data->get();

  // The extra CA (development builds only) also signs the local world's probe server; without
  // it every latency test against that world would fail verification.
  auto vpn = tunnel::VPNService::NewVPNService(
      (*data)->db(), *app,
      tunnel::VPNService::Options{
          .lookupAsn = [host = at.ipInfoHost] { return provider::getASN(host); },
          .templateSettings = {.probeUrl = at.probeUrl, .plainResolver = at.plainResolver},
          .probeCaFile = at.extraCaFile,
      });
  if (!vpn) return fatal(vpn.error());
  // Tightens what an install made before the rule left readable to others.
  if (Status tightened = files::restrictAppFiles("."); !tightened.ok()) {
    logLine(tightened.error().message());
  }

  speedtest::SpeedTest::Options speedOptions;
  speedOptions.client.base = at.speedTestBase;
  auto speedTest = std::make_unique<speedtest::SpeedTest>(*app, std::move(speedOptions));

  shell::Registry registry;
  bindObjects(registry, *app, **data, **vpn, *speedTest);
  if (extra) extra(registry, *app);

  App* a = app.get();
  shell::Options options{
      .title = "Quillnet",
      .width = 400,
      .height = 635,
      .minWidth = 400,
      .minHeight = 635,
      .maxWidth = 400,
      .maxHeight = 635,
      .resizable = false,
      .background = {255, 255, 255, 255},
      .assets = &page,
      .logLevel = logLevel(),
      .onStartup = [a](shell::Context& ctx) { a->startup(ctx); },
      .onDomReady = [a](shell::Context& ctx) { a->domReady(ctx); },
      .onBeforeClose = [a](shell::Context& ctx) { return a->beforeClose(ctx); },
      .onShutdown = [a](shell::Context& ctx) { a->shutdown(ctx); },
      .bind = &registry,
  };

#ifdef QN_DEV_BUILD
  Status ran;
  if (browserTransport()) {
    Result<std::uint16_t> port = browserPort();
    if (!port) return fatal(port.error());
    ran = shell::runBrowser(options, *port);
  } else {
    ran = shell::run(options);
  }
#else
  Status ran = shell::run(options);
#endif
  if (!ran) return fatal(ran.error());
  return 0;
}

}  // namespace quillnet::app
