/*
 * Checks that Result carries a value or an Error, for move-only and void types too, and that error
 * texts are built exactly.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <memory>

namespace quillnet {
namespace {

TEST(ResultTest, CarriesValueOrError) {
  // A unique_ptr can't be copied, so this compiles only while Result moves its value in and out.
  Result<std::unique_ptr<int>> value = std::make_unique<int>(7);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(**value, 7);
  std::unique_ptr<int> moved = std::move(value).value();
  EXPECT_EQ(*moved, 7);

  Result<int> failed = Error("busy");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "busy");

  Status done;
  EXPECT_TRUE(done.ok());
  Status refused = errorf("config {} has no outbounds", "s1");
  EXPECT_EQ(refused.error().message(), "config s1 has no outbounds");
}

TEST(ResultTest, WrapPutsContextFirst) {
  EXPECT_EQ(wrapError("create service", Error("unknown outbound: x")).message(),
            "create service: unknown outbound: x");
}

}  // namespace
}  // namespace quillnet
