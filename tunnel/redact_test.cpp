/*
 * Checks that redactDocument hides credentials in an engine document while the rest stays
 * readable, and that server ids turn into numbered aliases. The document tests go through
 * redactDocument, which returns the new text together with its alias table. The last test drives
 * ServerAliases alone, because the service applies the same table to engine error messages.
 */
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
  std::string redacted = redactDocument(document).text;
  // The one-letter secrets are searched for with their quotes, since a bare k or p also occurs in
  // kept words such as shadowsocks and peers.
  for (const char* secret : {"hunter2", "0b1c", "alice", "\"pw\"", "\"k\"", "\"p\""}) {
    EXPECT_EQ(redacted.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(redacted.find("a.example"), std::string::npos);
  EXPECT_NE(redacted.find("[redacted]"), std::string::npos);
  // Text that does not parse has no keys to go by, so it is withheld whole, while empty input
  // stays empty.
  EXPECT_EQ(redactDocument("not json password=x").text, "[document withheld]");
  EXPECT_EQ(redactDocument("").text, "");
}

// Server ids are the tags of their outbounds and are named wherever an outbound is referred to.
TEST(RedactTest, ReplacesServerIdsEverywhereTheDocumentNamesThem) {
  // srv-1 is a prefix of srv-10 and also begins the host srv-1.example, so a plain substring
  // replacement would fail here. Numbers follow the order of the outbounds: the detour comes first
  // in the text, yet srv-10 becomes server-2.
  std::string document =
      R"({"dns":{"servers":[{"tag":"dns-cfg-doh-1.1.1.1","detour":"srv-10"}]},)"
      R"("outbounds":[{"type":"direct","tag":"direct"},)"
      R"({"type":"shadowsocks","tag":"srv-1","server":"1.2.3.4","server_port":1},)"
      R"({"type":"vless","tag":"srv-10","server":"srv-1.example"},)"
      R"({"type":"urltest","tag":"auto","outbounds":["srv-1","srv-10"]},)"
      R"({"type":"selector","tag":"selector","outbounds":["block","srv-10"],"default":"srv-1"}],)"
      R"("route":{"final":"srv-10"}})";
  RedactedDocument redacted = redactDocument(document);
  EXPECT_EQ(redacted.text,
            R"({"dns":{"servers":[{"tag":"dns-cfg-doh-1.1.1.1","detour":"server-2"}]},)"
            R"("outbounds":[{"type":"direct","tag":"direct"},)"
            R"({"type":"shadowsocks","tag":"server-1","server":"1.2.3.4","server_port":1},)"
            R"({"type":"vless","tag":"server-2","server":"srv-1.example"},)"
            R"({"type":"urltest","tag":"auto","outbounds":["server-1","server-2"]},)"
            R"({"type":"selector","tag":"selector","outbounds":["block","server-2"],)"
            R"("default":"server-1"}],"route":{"final":"server-2"}})");
  EXPECT_EQ(redacted.aliases.apply("outbound/vless[srv-10]: dial srv-1.example:443: refused"),
            "outbound/vless[server-2]: dial srv-1.example:443: refused");
}

TEST(RedactTest, AliasesReplaceWholeWordsOnly) {
  ServerAliases aliases;
  // Aliases count up in the order of adding: 1 is server-1, de-1 is server-2, de-10 is server-3.
  for (const char* id : {"1", "de-1", "de-10", "node 7", "[x]"}) aliases.add(id);
  aliases.add("de-1");  // a repeated id keeps its first alias
  const std::pair<const char*, const char*> cases[] = {
      {"outbound/1: url test: 12 ms", "outbound/server-1: url test: 12 ms"},
      {"dial 10.0.0.1:1 from 1", "dial 10.0.0.1:1 from server-1"},
      {"selected de-10 after de-1", "selected server-3 after server-2"},
      {"de-100 de-1x de-1.example", "de-100 de-1x de-1.example"},
      {"outbound [node 7]", "outbound [server-4]"},
      {"tag [x] kept", "tag server-5 kept"},
      {"1", "server-1"},
      {"", ""},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(aliases.apply(line), expected) << line;
  EXPECT_EQ(ServerAliases().apply("de-1"), "de-1");
}

}  // namespace
}  // namespace quillnet::tunnel
