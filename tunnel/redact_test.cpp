#include "tunnel/redact.h"

#include <gtest/gtest.h>

namespace quillnet::tunnel {
namespace {

TEST(RedactTest, HidesSecretValuesAndKeepsTheRest) {
  std::string document =
      R"({"outbounds":[{"type":"shadowsocks","server":"a.example",)"
      R"("password":"hunter2"},{"type":"vless","uuid":"0b1c"},)"
      R"({"type":"socks","username":"alice","password":"pw"},)"
      R"({"type":"wireguard","private_key":"k","peers":[{"pre_shared_key":"p"}]}]})";
  std::string redacted = redactDocument(document);
  for (const char* secret : {"hunter2", "0b1c", "alice", "\"pw\"", "\"k\"", "\"p\""}) {
    EXPECT_EQ(redacted.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(redacted.find("a.example"), std::string::npos);
  EXPECT_NE(redacted.find("[redacted]"), std::string::npos);
  EXPECT_EQ(redactDocument("not json password=x"), "[document withheld]");
  EXPECT_EQ(redactDocument(""), "");
}

}  // namespace
}  // namespace quillnet::tunnel
