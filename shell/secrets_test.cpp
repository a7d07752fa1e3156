#include "shell/secrets.h"

#include <gtest/gtest.h>

namespace quillnet::shell {
namespace {

// A secret service that works until it is told to fail.
class FakeBackend : public SecretBackend {
 public:
  explicit FakeBackend(bool* failing) : failing_(failing) {}
  Result<std::optional<std::string>> load() override {
    if (*failing_) return Error("read secret: no service");
    return stored;
  }
  Status store(const std::string& secret) override {
    if (*failing_) return Error("store secret: no service");
    stored = secret;
    return {};
  }
  Status clear() override {
    if (*failing_) return Error("clear secret: no service");
    stored.reset();
    return {};
  }
  std::optional<std::string> stored;

 private:
  bool* failing_;
};

TEST(SecretsTest, KeepsTheTokenInTheBackend) {
  bool failing = false;
  auto backend = std::make_unique<FakeBackend>(&failing);
  FakeBackend* raw = backend.get();
  Secrets secrets(std::move(backend));
  Registry registry;
  secrets.bindTo(registry);

  EXPECT_EQ(registry.call("Secrets", "Load", json::array())->dump(), "null");
  ASSERT_TRUE(registry.call("Secrets", "Store", json::parse(R"(["tok"])")).ok());
  EXPECT_EQ(raw->stored, "tok");
  EXPECT_EQ(registry.call("Secrets", "Load", json::array())->dump(), R"("tok")");
  ASSERT_TRUE(registry.call("Secrets", "Clear", json::array()).ok());
  EXPECT_EQ(raw->stored, std::nullopt);
  EXPECT_FALSE(secrets.inMemory());
}

TEST(SecretsTest, FallsBackToMemoryForTheRunWhenTheServiceFails) {
  bool failing = true;
  auto backend = std::make_unique<FakeBackend>(&failing);
  FakeBackend* raw = backend.get();
  Secrets secrets(std::move(backend));

  testing::internal::CaptureStdout();
  ASSERT_TRUE(secrets.Store("tok").ok());
  ASSERT_TRUE(secrets.Load().ok());
  EXPECT_EQ(*secrets.Load(), "tok");
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log,
            "secrets: no secret service (store secret: no service); the access token is kept in "
            "memory for this run only\n");
  EXPECT_TRUE(secrets.inMemory());

  // A Clear while the service still fails reports it, and forgets the token of this run.
  Status cleared = secrets.Clear();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().message(), "clear secret: no service");
  EXPECT_EQ(*secrets.Load(), std::nullopt);

  // A service that comes back takes the next sign-in's token: the token it kept from an earlier
  // run must not sign the old account in at the next start.
  failing = false;
  raw->stored = "earlier run";
  ASSERT_TRUE(secrets.Store("new account").ok());
  EXPECT_EQ(raw->stored, "new account");
  EXPECT_EQ(*secrets.Load(), "new account");
  ASSERT_TRUE(secrets.Clear().ok());
  EXPECT_EQ(*secrets.Load(), std::nullopt);
  EXPECT_EQ(raw->stored, std::nullopt);
}

}  // namespace
}  // namespace quillnet::shell
