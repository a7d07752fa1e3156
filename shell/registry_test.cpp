/*
 * Checks calls by name: an object name, a method name and a JSON array of arguments go in, and
 * JSON or an error comes out. The fixture binds member functions of one recording object under
 * several names, and the tests compare the returned JSON or error text with what that object noted
 * down. Calls with fitting arguments must reach it with the values intact; calls with an unknown
 * name or unfitting arguments must be turned away before it is touched.
 */
#include "shell/registry.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quillnet::shell {
namespace {

// Stands in for a bound backend object; counts how often it is reached.
struct Backend {
  std::atomic<int> calls{0};
  std::string lastText;

  // Joins the arguments with single spaces: an empty serverId shows as two spaces in a row, and
  // the list only as its length.
  Status Start(int mode, bool ispBased, bool gool, const std::string& serverId, bool connect,
               const std::vector<std::string>& dns) {
    ++calls;
    lastText =
        fmt::format("{} {} {} {} {} {}", mode, ispBased, gool, serverId, connect, dns.size());
    return {};
  }
  void SetToken(std::optional<std::string> token) {
    ++calls;
    // The marker keeps a JSON null apart from an empty string.
    lastText = token.value_or("<null>");
  }
  void WriteMessage(std::uint8_t level, std::string message) {
    ++calls;
    lastText = fmt::format("{} {}", level, message);
  }
  Result<std::int64_t> Count() {
    ++calls;
    // Needs more than 32 bits, so a result narrowed to int on its way to JSON would show.
    return std::int64_t{9007199254740991};
  }
  Result<std::vector<std::string>> Empty() {
    ++calls;
    return std::vector<std::string>{};
  }
  Result<std::string> Fail() {
    ++calls;
    return Error("busy");
  }
  bool Check() const { return true; }
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name with no methods: a call on it is refused like one on an unknown object.
    registry.addObject("App");
    registry.bind("VPNService", "Start", &backend, &Backend::Start);
    registry.bind("Data", "SetToken", &backend, &Backend::SetToken);
    registry.bind("VPNService", "WriteMessage", &backend, &Backend::WriteMessage);
    // The bound name need not match the C++ one, and "Start" is also bound under VPNService, so
    // both names must take part in the lookup.
    registry.bind("SpeedTest", "Start", &backend, &Backend::Count);
    registry.bind("Data", "GetServers", &backend, &Backend::Empty);
    registry.bind("Data", "Update", &backend, &Backend::Fail);
    registry.bind("VPNService", "CheckBusy", &backend, &Backend::Check);
  }

  // Declared before the registry, so it is destroyed after it: the bindings point here.
  Backend backend;
  Registry registry;
};

TEST_F(RegistryTest, ConvertsArgumentsAndResults) {
  auto started = registry.call("VPNService", "Start",
                               json::parse(R"([1, true, false, "s1", true, ["1.1.1.1"]])"));
  ASSERT_TRUE(started.ok()) << started.error().message();
  // A method that returns only a Status gives null on success.
  EXPECT_TRUE(started->is_null());
  EXPECT_EQ(backend.lastText, "1 true false s1 true 1");

  // A whole number that JavaScript sends as a float is still an integer.
  ASSERT_TRUE(
      registry.call("VPNService", "Start", json::parse(R"([2.0, false, false, "", false, []])"))
          .ok());
  EXPECT_EQ(backend.lastText, "2 false false  false 0");

  ASSERT_TRUE(registry.call("Data", "SetToken", json::parse("[null]")).ok());
  EXPECT_EQ(backend.lastText, "<null>");
  ASSERT_TRUE(registry.call("VPNService", "WriteMessage", json::parse(R"([255, "m"])")).ok());
  EXPECT_EQ(backend.lastText, "255 m");

  EXPECT_EQ(registry.call("SpeedTest", "Start", json::array())->dump(), "9007199254740991");
  EXPECT_EQ(registry.call("Data", "GetServers", json::array())->dump(), "[]");
  EXPECT_EQ(registry.call("VPNService", "CheckBusy", json::array())->dump(), "true");
}

TEST_F(RegistryTest, MethodErrorIsPassedOnUnchanged) {
  auto failed = registry.call("Data", "Update", json::array());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "busy");
}

// Argument numbers in the messages count from 1, and the texts are compared in full.
TEST_F(RegistryTest, RefusesWithoutCallingTheBackend) {
  struct Case {
    const char* object;
    const char* method;
    const char* args;
    const char* error;
  };
  // Several rows hold values that a plain cast would let through: 4294967296 is 2^32 and would
  // wrap to 0 in a 32-bit int, 256 would become 0 and -1 would become 255 in a byte. 1e300 has no
  // fraction, so testing for a whole number is not enough without a range check. One wrong element
  // spoils the whole list, reported as argument 6.
  const Case cases[] = {
      {"Data", "Nope", "[]", "no bound method Data.Nope"},
      {"Nope", "GetServers", "[]", "no bound method Nope.GetServers"},
      {"App", "startup", "[]", "no bound method App.startup"},
      {"Data", "GetServers", "[1]", "Data.GetServers: expected 0 arguments, got 1"},
      {"Data", "SetToken", "[]", "Data.SetToken: expected 1 argument, got 0"},
      {"Data", "SetToken", "{}", "Data.SetToken: expected 1 argument, got 0"},
      {"Data", "SetToken", "[5]", "Data.SetToken: argument 1: expected text"},
      {"VPNService", "Start", R"(["1", true, false, "s", true, []])",
       "VPNService.Start: argument 1: expected an integer"},
      {"VPNService", "Start", R"([1.5, true, false, "s", true, []])",
       "VPNService.Start: argument 1: expected an integer"},
      {"VPNService", "Start", R"([1e300, true, false, "s", true, []])",
       "VPNService.Start: argument 1: expected an integer"},
      {"VPNService", "Start", R"([4294967296, true, false, "s", true, []])",
       "VPNService.Start: argument 1: expected an integer"},
      {"VPNService", "Start", R"([1, 1, false, "s", true, []])",
       "VPNService.Start: argument 2: expected a boolean"},
      {"VPNService", "Start", R"([1, true, false, "s", true, ["a", 2]])",
       "VPNService.Start: argument 6: expected a list"},
      {"VPNService", "Start", R"([1, true, false, "s", true, null])",
       "VPNService.Start: argument 6: expected a list"},
      {"VPNService", "WriteMessage", R"([256, "m"])",
       "VPNService.WriteMessage: argument 1: expected an integer from 0 to 255"},
      {"VPNService", "WriteMessage", R"([-1, "m"])",
       "VPNService.WriteMessage: argument 1: expected an integer from 0 to 255"},
  };
  for (const Case& c : cases) {
    auto result = registry.call(c.object, c.method, json::parse(c.args));
    // Stops at the first call that succeeds, because the next line reads an error that would not
    // be there.
    ASSERT_FALSE(result.ok()) << c.object << "." << c.method << " " << c.args;
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(backend.calls, 0);
}

}  // namespace
}  // namespace quillnet::shell
