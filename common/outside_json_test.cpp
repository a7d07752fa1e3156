/*
 * Checks the text repair on its own first, then parsing on top of it: what bad bytes decode to,
 * where the nesting bound falls and what an error message may contain.
 */
#include "common/outside_json.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnet::json {
namespace {

TEST(ReplaceBadTextTest, EachBadSequenceBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A cut sequence with a valid start, E2 82, is replaced as one unit. In ED A0 80 the second byte
  // is outside the range allowed after ED, so the lead and the two leftover continuation bytes are
  // replaced one by one. An escaped backslash is consumed as a pair, which leaves the "ud800"
  // after it plain text.
  const Case cases[] = {
      {"plain", R"({"a":"b"})", R"({"a":"b"})"},
      {"valid multibyte", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"stray continuation byte", "\"a\x80z\"", "\"a" + r + "z\""},
      {"invalid lead bytes", "\"\xC0\xC1\xF5\xFF\"", "\"" + r + r + r + r + "\""},
      {"truncated three-byte sequence", "\"\xE2\x82z\"", "\"" + r + "z\""},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\"" + r + r + r + "\""},
      {"overlong", "\"\xE0\x80\x80\"", "\"" + r + r + r + "\""},
      {"cut at the end", "\"\xF0\x9F\x98", "\"" + r},
      {"lone high surrogate", R"("a\ud800b")", R"("a\uFFFDb")"},
      {"lone low surrogate", R"("\uDC00")", R"("\uFFFD")"},
      {"high then high", R"("\uD83D\uD83D\uDE00")", R"("\uFFFD\uD83D\uDE00")"},
      {"valid pair", R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
      {"escaped backslash before u", R"("\\ud800")", R"("\\ud800")"},
      {"escaped quote keeps the string open", R"("\"\ud800")", R"("\"\uFFFD")"},
      {"other escapes", R"("\n\u0041")", R"("\n\u0041")"},
  };
  for (const Case& c : cases) EXPECT_EQ(replaceBadText(c.in), c.out) << c.name;
}

TEST(ParseOutsideTest, BadTextDecodesWithReplacementCharacters) {
  // Holds both kinds of damage: an unpaired surrogate escape, rewritten as another escape, and a
  // raw byte, rewritten as UTF-8. After parsing they are the same character.
  auto parsed = parseOutside<nlohmann::json>("{\"t\":\"a\\ud800\x80\"}");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ((*parsed)["t"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ParseOutsideTest, NestingIsBounded) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The outermost list opens at depth 0, so 32 levels open their last at depth 31, and a 33rd
  // would open at depth 32 and be refused.
  EXPECT_TRUE(parseOutside<nlohmann::json>(nested(kMaxDepth)).ok());
  for (int levels : {kMaxDepth + 1, 50'000}) {
    auto deep = parseOutside<nlohmann::ordered_json>(nested(levels));
    ASSERT_FALSE(deep.ok()) << levels;
    EXPECT_EQ(deep.error().message(), "nesting deeper than 32 levels");
  }
  // Objects count as much as lists, and the bound is the caller's.
  auto objects = parseOutside<nlohmann::json>(R"({"a":{"b":{}}})", 2);
  // The object under "b" opens inside two others, at depth 2, which reaches the bound of 2.
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.error().message(), "nesting deeper than 2 levels");
}

TEST(ParseOutsideTest, MalformedTextFailsWithTheParserTextButNotTheInput) {
  // Column 24 is the stray x. Comparing the whole message shows that nothing of the input follows
  // the parser's reason.
  auto parsed = parseOutside<nlohmann::json>(R"({"password": "hunter2" x})");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(),
            "[json.exception.parse_error.101] parse error at line 1, column 24: syntax error "
            "while parsing object - invalid literal");
}

}  // namespace
}  // namespace quillnet::json
