// The provider unreachable, slow, or gone in the middle of a reply, during sign-in and refresh:
// the page gets its usual texts and the stored catalogue stays as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "common/testing/temp_dir.h"
#include "provider/data.h"
#include "tools/provider_sim/provider_sim_process.h"

namespace quillnet::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A loopback port on which nothing listens.
int closedPort() {
  boost::asio::io_context io;
  // Port 0 makes the system pick a free port. The acceptor closes when the function returns, so a
  // later connect to the returned number finds no listener.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::address_v4::loopback(), 0});
  return listener.local_endpoint().port();
}

class ProviderFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = quillnet::testing::freshTempDir("provider_faults_");
    auto sim = tools::ProviderSimProcess::start({});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(sim).value();
    data_ = makeData(sim_->providerHost());
    auto token = data_->Login("demo", "demo-password");
    ASSERT_TRUE(token) << token.error().message();
    data_->SetToken(*token);
    // Fills the database while the provider still answers. The list read back is the reference for
    // later comparisons, and it must not be empty, or two empty lists would compare equal and
    // prove nothing.
    ASSERT_TRUE(data_->Update());
    before_ = data_->GetServers().value();
    ASSERT_FALSE(before_.empty());
  }
  void TearDown() override {
    // Data goes before the directory that holds its database file. ProviderGoneTest has already
    // reset sim_ by now, and a second reset of an empty pointer does nothing.
    data_.reset();
    sim_.reset();
    fs::remove_all(dir_);
  }

  // Opens a Data on the same qn.db whatever the host, so a second instance pointed at a dead
  // provider still reads the catalogue that data_ stored. It takes the CA file from sim_, which
  // must therefore still be running.
  std::unique_ptr<Data> makeData(const std::string& host, std::chrono::seconds stallLimit = 30s) {
    auto data = Data::NewData(DataOptions{.host = host,
                                          .keyHex = "000102030405060708090a0b0c0d0e0f",
                                          .nonceHex = "a0a1a2a3a4a5a6a7a8a9aaab",
                                          .extraCaFile = sim_->caFile(),
                                          .dbPath = (dir_ / "qn.db").string(),
                                          .stallLimit = stallLimit});
    EXPECT_TRUE(data) << data.error().message();
    return std::move(data).value();
  }

  // Polls at most 500 times with 10 ms pauses, about 5 seconds plus the time of the queries, then
  // asserts so that a request that never arrived fails here.
  void waitHeld() {
    for (int i = 0; i < 500 && sim_->state().value()["held"] != 1; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(sim_->state().value()["held"], 1);
  }

  fs::path dir_;
  std::unique_ptr<tools::ProviderSimProcess> sim_;
  std::unique_ptr<Data> data_;
  std::vector<MServer> before_;
};

TEST_F(ProviderFaultsTest, UnreachableProviderIsAConnectionError) {
  auto down = makeData("127.0.0.1:" + std::to_string(closedPort()));
  // The token's content does not matter, because no provider is there to check it.
  down->SetToken("any");
  EXPECT_EQ(down->Login("demo", "demo-password").error().message(), "connection error");
  EXPECT_EQ(down->Me().error().message(), "connection error");
  EXPECT_EQ(down->Update().error().message(), "connection error");
  EXPECT_EQ(down->GetServers().value(), before_);
  // A failed refresh does not leave the store marked as loading.
  EXPECT_EQ(down->Update().error().message(), "connection error");
}

TEST_F(ProviderFaultsTest, SlowProviderIsWaitedForWhileTheStoreStaysReadable) {
  // The reply is delayed by 1.5 s and the check below asks for at least 1400 ms, which leaves a
  // little room for timing differences.
  ASSERT_TRUE(sim_->admin("fault", {{"mode", "slow"}, {"delay", 1.5}}));
  auto started = std::chrono::steady_clock::now();
  auto token = data_->Login("demo", "demo-password");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);

  // Runs on its own thread so that this one can read and try a second refresh while the first
  // still waits.
  auto refresh = std::async(std::launch::async, [&] { return data_->Update(); });
  // Readers see the stored catalogue at once while the slow reply is awaited.
  EXPECT_EQ(refresh.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(data_->GetServers().value(), before_);
  EXPECT_EQ(data_->Update().error().message(), "busy");
  auto result = refresh.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(data_->GetServers().value(), before_);
}

TEST_F(ProviderFaultsTest, StalledProviderIsAConnectionError) {
  // The provider takes every request and answers none.
  ASSERT_TRUE(sim_->admin("fault", {{"mode", "hold"}}));
  // Four calls run one after another below. At the default limit of 30 s they could take 120 s and
  // overrun the 60 s wait; at 1 s each they fit. The instance is declared before the future, so it
  // outlives the task that uses it by reference.
  auto stalled = makeData(sim_->providerHost(), 1s);
  stalled->SetToken("any");
  auto calls = std::async(std::launch::async, [&] {
    std::vector<std::string> errors;
    // Generic because the calls return different result types. A success is recorded as text too,
    // so it fails the check on the whole list instead of going unnoticed.
    auto note = [&](const auto& result) {
      errors.push_back(result ? "no error" : result.error().message());
    };
    note(stalled->Login("demo", "demo-password"));
    note(stalled->Me());
    note(stalled->Update());
    // The failed refresh let go of the store: the next one is not "busy".
    note(stalled->Update());
    return errors;
  });
  ASSERT_EQ(calls.wait_for(60s), std::future_status::ready);
  EXPECT_THAT(calls.get(), ::testing::Each("connection error"));
  EXPECT_EQ(stalled->GetServers().value(), before_);
  ASSERT_TRUE(sim_->admin("release", json::object()));
}

// Which call is waiting for the provider when it goes away.
enum class Pending { SignIn, Refresh };

class ProviderGoneTest : public ProviderFaultsTest,
                         public ::testing::WithParamInterface<Pending> {};

TEST_P(ProviderGoneTest, DuringAReplyLeavesEverythingAsItWas) {
  ASSERT_TRUE(sim_->admin("fault", {{"mode", "hold"}}));
  // Reduces both calls to a Status, dropping the token, so that the checks below serve either
  // parameter.
  auto pending = std::async(std::launch::async, [&]() -> Status {
    if (GetParam() == Pending::SignIn) {
      auto token = data_->Login("demo", "demo-password");
      return token ? Status() : Status(token.error());
    }
    auto update = data_->Update();
    return update ? Status() : Status(update.error());
  });
  // Without this wait the process could end before the request reached it, and the test would
  // cover a refused connection instead of a lost reply.
  waitHeld();
  sim_.reset();  // the provider process ends with the request unanswered
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  Status status = pending.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "connection error");
  EXPECT_EQ(data_->GetServers().value(), before_);
}

INSTANTIATE_TEST_SUITE_P(Calls, ProviderGoneTest,
                         ::testing::Values(Pending::SignIn, Pending::Refresh),
                         [](const auto& info) {
                           // Gives the two runs readable name endings instead of 0 and 1.
                           return info.param == Pending::SignIn ? "SignIn" : "Refresh";
                         });

}  // namespace
}  // namespace quillnet::provider
