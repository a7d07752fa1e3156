#include "common/http_client.h"

#include <gtest/gtest.h>

namespace quillnet::http {
namespace {

TEST(QueryEscapeTest, EscapesEverythingButUnreservedBytes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a+b/c=", "a%2Bb%2Fc%3D"},
      {"two words", "two+words"},
      {"\xff\n", "%FF%0A"},
  };
  for (const Case& c : cases) EXPECT_EQ(queryEscape(c.in), c.out) << c.in;
}

TEST(SendTest, ConnectionRefusedIsAnError) {
  // Port 1 on loopback has no listener here.
  Result<Response> r = send({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

}  // namespace
}  // namespace quillnet::http
