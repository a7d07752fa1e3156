// qn_vpn_run: one VPN service over a catalogue of servers, driven line by line on standard input,
// for the namespace system tests; it refuses to run outside a namespace made by "ip netns add".
// It runs in the process's current directory as the product does ("Working", "warp-primary",
// "warp-secondary" are made there) and keeps the catalogue in a fresh "qn.db" there.
//
// Usage: qn_vpn_run CATALOGUE.json --probe-url URL --resolver IP [--ca PEM] [--asn N]
//                   [--warp-api-host HOST --warp-api-port PORT --warp-dial-range CIDR
//                    --warp-ca PEM]
//
// CATALOGUE.json: {"servers": [{"id", "config" (object), "operators": [id…]}],
//                  "operators": {id: name}, "asns": {operator id: "N1,N2"},
//                  "special": [{"asns": "N1,N2", "cmd": "…", "iplist": ["host:port"…]}]}
//
// Commands (one line each) and their replies ("@ok" or "@error TEXT"):
//   start MODE ISPBASED GOOL SERVERID CONNECT DNS   (booleans 0/1, "-" for an empty server id or
//                                                   DNS list, DNS comma-separated)
//   stop | readping | asn N (what the network lookup answers next; "-" makes it fail) | busy
//   options SHUFFLE STRICT                          (booleans 0/1)
// Events leave as "@event NAME JSON". Everything else on standard output is the service's own
// diagnostic output.

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "catalogue/database.h"
#include "enginebridge/warp.h"
#include "provider/qcrypto.h"
#include "tunnel/vpn_service.h"

namespace {

using namespace quillnet;
using nlohmann::json;

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintingEvents final : public EventSink {
 public:
  void emit(std::string_view name, const json& payload) override {
    say("@event " + std::string(name) + " " + payload.dump());
  }
};

std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> out;
  if (text == "-") return out;
  std::stringstream in(text);
  for (std::string piece; std::getline(in, piece, ',');) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

Result<catalogue::rUpdtServerList> readCatalogue(const std::string& path) {
  std::ifstream file(path);
  if (!file) return errorf("cannot read {}", path);
  try {
    json doc = json::parse(file);
    catalogue::rUpdtServerList list;
    for (const json& server : doc.value("servers", json::array())) {
      list.Servers.push_back({.ID = server.at("id").get<std::string>(),
                              .Protocol = server.value("protocol", ""),
                              .Title = server.value("title", server.at("id").get<std::string>()),
                              .Config = server.at("config").dump(),
                              .Operators = server.value("operators", std::vector<std::string>())});
    }
    list.Operators = doc.value("operators", std::map<std::string, std::string>());
    list.ASNs = doc.value("asns", std::map<std::string, std::string>());
    for (const json& special : doc.value("special", json::array())) {
      list.Special.ASNBased.push_back(
          {.ASNs = special.at("asns").get<std::string>(),
           .CMD = special.value("cmd", ""),
           .IPList = special.value("iplist", std::vector<std::string>())});
    }
    list.Special.Enabled = !list.Special.ASNBased.empty();
    return list;
  } catch (const json::exception& e) {
    return errorf("{}: {}", path, e.what());
  }
}

// True when this process runs in a network namespace made with "ip netns add": a start that
// captures anywhere else would take over the machine's own traffic.
bool inNamedNamespace() {
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) return false;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", error)) {
    struct stat named {};
    if (::stat(entry.path().c_str(), &named) == 0 && named.st_dev == own.st_dev &&
        named.st_ino == own.st_ino) {
      return true;
    }
  }
  return false;
}

Result<std::string> noResolve(const std::string& host) {
  return errorf("lookup {}: no resolution in the local world", host);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qn_vpn_run CATALOGUE.json --probe-url URL --resolver IP ...\n");
    return 2;
  }
  if (!inNamedNamespace()) {
    std::fprintf(stderr, "qn_vpn_run: run inside a network namespace (ip netns exec NAME ...)\n");
    return 2;
  }
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  auto flag = [&](const std::string& name) {
    auto it = flags.find(name);
    return it == flags.end() ? std::string() : it->second;
  };

  auto list = readCatalogue(argv[1]);
  if (!list.ok()) {
    say("@fatal " + list.error().message());
    return 1;
  }
  // A fresh catalogue sealed under a key of this run only.
  unsigned char secret[28];
  if (RAND_bytes(secret, sizeof secret) != 1) {
    say("@fatal no random source");
    return 1;
  }
  provider::QCrypto codec(std::string(reinterpret_cast<char*>(secret), 12),
                          std::string(reinterpret_cast<char*>(secret) + 12, 16));
  std::error_code ignored;
  std::filesystem::remove("qn.db", ignored);
  auto store = catalogue::Database::NewDatabase(codec, "qn.db");
  if (!store.ok()) {
    say("@fatal " + store.error().message());
    return 1;
  }
  if (Status s = (*store)->Update(*list); !s.ok()) {
    say("@fatal " + s.error().message());
    return 1;
  }

  std::mutex asnMu;
  std::string asn = flag("--asn");
  tunnel::VPNService::Options options;
  options.lookupAsn = [&]() -> Result<std::string> {
    std::lock_guard lock(asnMu);
    if (asn.empty() || asn == "-") return Error("network lookup failed");
    return asn;
  };
  options.templateSettings = {.probeUrl = flag("--probe-url"), .plainResolver = flag("--resolver")};
  options.probeCaFile = flag("--ca");

  // The Special mode against a local WARP service, when one is given.
  enginebridge::warp::RandomIp randomIp;
  std::unique_ptr<enginebridge::warp::Module> module;
  std::unique_ptr<enginebridge::ws::ProfileReader> reader;
  std::unique_ptr<enginebridge::WarpOutbounds> warp;
  if (!flag("--warp-api-host").empty()) {
    module = std::make_unique<enginebridge::warp::Module>(
        enginebridge::warp::Settings{
            .apiHost = flag("--warp-api-host"),
            .dialer = {.dialRange = flag("--warp-dial-range"),
                       .port = static_cast<uint16_t>(std::stoi(flag("--warp-api-port"))),
                       .systemRoots = false,
                       .extraCaFile = flag("--warp-ca")}},
        [](std::string_view line) { say(std::string(line)); }, enginebridge::warp::systemRandom(),
        randomIp);
    reader =
        std::make_unique<enginebridge::ws::ProfileReader>("engage.warp.test", randomIp, &noResolve);
    warp = std::make_unique<enginebridge::WarpOutbounds>(*module, *reader);
    options.warp.setup = [&] { return warp->WarpSetupFree(); };
    options.warp.outbounds = [&](const std::string& tag, const std::string& endpoint,
                                 bool chained) {
      return warp->WarpGetOutbounds(tag, endpoint, chained);
    };
    options.warp.resolve = [](const std::string& host) -> Result<std::vector<std::string>> {
      return errorf("lookup {}: no resolution in the local world", host);
    };
    options.warp.endpointHost = "engage.warp.test";
  }

  PrintingEvents events;
  auto service = tunnel::VPNService::NewVPNService(**store, events, options);
  if (!service.ok()) {
    say("@fatal " + service.error().message());
    return 1;
  }
  say("@ready " + std::to_string((*service)->commandPort()));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "start") {
      int mode = 0, ispBased = 0, gool = 0, connect = 0;
      std::string serverId, dns;
      words >> mode >> ispBased >> gool >> serverId >> connect >> dns;
      if (serverId == "-") serverId.clear();
      Status s = (*service)->Start(mode, ispBased != 0, gool != 0, serverId, connect != 0,
                                   splitComma(dns));
      say(s.ok() ? "@ok" : "@error " + s.error().message());
    } else if (command == "stop") {
      (*service)->Stop();
      say("@ok");
    } else if (command == "options") {
      int shuffle = 0, strict = 0;
      words >> shuffle >> strict;
      (*service)->SetOptions(shuffle != 0, strict != 0);
      say("@ok");
    } else if (command == "readping") {
      (*service)->ReadPing();
      say("@ok");
    } else if (command == "busy") {
      say((*service)->CheckBusy() ? "@ok busy" : "@ok idle");
    } else if (command == "asn") {
      std::lock_guard lock(asnMu);
      words >> asn;
      say("@ok");
    } else if (command == "quit") {
      break;
    } else {
      say("@error unknown command " + command);
    }
  }
  service->reset();
  say("@closed");
  return 0;
}
