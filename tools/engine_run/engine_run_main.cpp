// qn_engine_run: runs one configuration document until SIGTERM or SIGINT, for the namespace
// tests and the TUN benchmark. Prints "started" once the instance runs (or "error: …" and exits
// 1), reads commands from standard input ("select GROUP TAG"), and prints "closed" after closing.
//
// Usage: qn_engine_run DOCUMENT WORKDIR [--ca PEM]

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine/engine.h"
#include "engine/instance.h"
#include "engine/service.h"

namespace {

using namespace quillnet;

class StderrSink final : public engine::EngineLogSink {
 public:
  void WriteMessage(uint8_t, std::string message) override {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
  bool DisableColors() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qn_engine_run DOCUMENT WORKDIR [--ca PEM]\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream document;
  document << file.rdbuf();
  engine::SetupOptions setup;
  setup.basePath = argv[2];
  setup.workingPath = std::string(argv[2]) + "/Working";
  setup.tempPath = setup.workingPath + "/Caches";
  if (argc >= 5 && std::string(argv[3]) == "--ca") setup.probeCaFile = argv[4];
  if (auto s = engine::setup(setup); !s.ok()) {
    std::printf("error: %s\n", s.error().message().c_str());
    return 1;
  }
  // The signals are taken by sigwait below; block them before any engine thread exists.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  StderrSink sink;
  auto service = engine::EngineService::create(document.str(), &sink);
  if (!service.ok()) {
    std::printf("error: %s\n", service.error().message().c_str());
    return 1;
  }
  if (auto s = (*service)->start(); !s.ok()) {
    std::printf("error: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);

  auto& instance = (*service)->instance();
  std::thread([&instance] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command, group, tag;
      words >> command >> group >> tag;
      if (command == "select") {
        auto s = instance.selectOutbound(group, tag);
        std::printf("%s\n", s.ok() ? "selected" : ("error: " + s.error().message()).c_str());
        std::fflush(stdout);
      }
    }
  }).detach();

  int received = 0;
  sigwait(&signals, &received);
  (*service)->close();
  std::printf("closed\n");
  std::fflush(stdout);
  std::_Exit(0);
}
