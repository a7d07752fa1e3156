/*
 * Checks endpointsFromJson from both sides: a valid object changes just the members it names, and
 * a bad document yields an exact error message. Expected defaults come from deploymentEndpoints,
 * so the tests hold whatever values the build carries.
 */
#include "app/endpoints.h"

#include <gtest/gtest.h>

namespace quillnet::app {
namespace {

TEST(Endpoints, NamedMembersReplaceTheDeploymentValues) {
  auto at = endpointsFromJson(
      R"({"providerHost": "127.0.0.1:40001", "probeUrl": "https://127.0.0.1:40001/",
          "speedTestBase": "http://127.0.0.1:40002", "extraCaFile": "/tmp/ca.pem"})");
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(at->providerHost, "127.0.0.1:40001");
  EXPECT_EQ(at->probeUrl, "https://127.0.0.1:40001/");
  EXPECT_EQ(at->speedTestBase, "http://127.0.0.1:40002");
  EXPECT_EQ(at->extraCaFile, "/tmp/ca.pem");
  // Members left out keep the build's values.
  const Endpoints deployed = deploymentEndpoints();
  EXPECT_EQ(at->payloadKeyHex, deployed.payloadKeyHex);
  EXPECT_EQ(at->ipInfoHost, deployed.ipInfoHost);
  EXPECT_EQ(at->plainResolver, deployed.plainResolver);
}

TEST(Endpoints, BadDocumentsAreRefused) {
  // Empty text fails to parse, while [1] parses but is no object; both end in the same message.
  // The last case differs from a real member only in one letter's case, which shows that names are
  // matched exactly.
  const std::pair<const char*, const char*> cases[] = {
      {"", "endpoints: not a JSON object"},
      {"[1]", "endpoints: not a JSON object"},
      {R"({"providerHost": 5})", "endpoints: providerHost is not text"},
      {R"({"providerhost": "127.0.0.1"})", "endpoints: unknown member providerhost"},
  };
  for (const auto& [text, want] : cases) {
    auto at = endpointsFromJson(text);
    // An assertion, because error() is read next.
    ASSERT_FALSE(at.ok()) << text;
    EXPECT_EQ(at.error().message(), want) << text;
  }
}

}  // namespace
}  // namespace quillnet::app
