#pragma once

// Test support: one local WARP API simulator for a test suite and a fresh folder for each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "enginebridge/internal/warp/warp.h"
#include "tools/warp_sim/warp_sim_process.h"

namespace quillnet::enginebridge::warp::testing {

class WarpSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto sim = tools::WarpSimProcess::start({});
    if (sim.ok()) sim_ = std::move(*sim);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  // Skips when the simulator did not start; callers return when IsSkipped() or a failure.
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << "the WARP simulator did not start (needs root for SO_BINDTODEVICE)";
    ASSERT_TRUE(sim_->admin("reset").ok());
    auto folder = tools::SimFolder::create("qn-warp-test");
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    owner_ = std::make_unique<tools::SimFolder>(std::move(*folder));
    folder_ = owner_->path();
  }

  // A client of the simulator: the API host in the server name, loopback dials, the test CA only.
  static Settings simSettings() {
    return Settings{.apiHost = "api.warp.test",
                    .dialer = {.dialRange = "127.0.0.0/24",
                               .port = sim_->apiPort(),
                               .systemRoots = false,
                               .extraCaFile = sim_->caFile()}};
  }

  static inline std::unique_ptr<tools::WarpSimProcess> sim_;
  std::filesystem::path folder_;  // removed after each test

 private:
  std::unique_ptr<tools::SimFolder> owner_;
};

}  // namespace quillnet::enginebridge::warp::testing
