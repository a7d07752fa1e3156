// The product's entry with a fixture page and one extra bound object, "Fixture", through which
// the page reports what it saw. Used only by the system tests of the real window.
#include <string>
#include <thread>

#include "app/entry.h"
#include "common/log.h"

const quillnet::shell::AssetTree& fixtureAssets();

int main() {
  using quillnet::shell::json;
  return quillnet::app::runEntry(fixtureAssets(), [](quillnet::shell::Registry& registry,
                                                     quillnet::app::App& app) {
    registry.bindFn("Fixture", "Report", std::function<void(std::string)>([](std::string text) {
                      quillnet::logLine("fixture: " + text);
                    }));
    registry.bindFn("Fixture", "Fail", std::function<quillnet::Result<int>()>([] {
                      return quillnet::Result<int>(quillnet::Error("busy"));
                    }));
    // Emits from a thread of its own, as the backend's monitors do.
    registry.bindFn(
        "Fixture", "Emit", std::function<void(std::string)>([&app](std::string name) {
          std::thread([&app, name] { app.emit(name, json{{"from", "backend"}, {"n", 1}}); }).join();
        }));
  });
}
