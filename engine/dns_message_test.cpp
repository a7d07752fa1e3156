/*
 * Tests the message code on bytes held in memory, with no network. Queries from buildQuery are the
 * raw material: replyWith extends one into a reply, which is then parsed, aged and renumbered in
 * place, while the malformed cases cut, patch or spell out bytes that parse has to refuse.
 */
#include "engine/dns_message.h"

#include <gtest/gtest.h>

namespace quillnet::engine::dns {
namespace {

// A reply to `query` with one A record per address, the name written as a pointer to the
// question.
std::vector<uint8_t> replyWith(const std::vector<uint8_t>& query,
                               const std::vector<std::array<uint8_t, 4>>& addresses, uint32_t ttl) {
  // Works only for a query with one question and no records, since the answers are appended
  // straight after the question.
  std::vector<uint8_t> out = query;
  out[2] |= 0x80;
  out[7] = uint8_t(addresses.size());
  for (const auto& a : addresses) {
    // Pointer to offset 12, type A, class IN, the TTL, and a data length of 4.
    out.insert(out.end(), {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, uint8_t(ttl >> 24),
                           uint8_t(ttl >> 16), uint8_t(ttl >> 8), uint8_t(ttl), 0x00, 0x04});
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

TEST(DnsMessageTest, QueryAndReplyRoundTrip) {
  auto query = buildQuery(0x1234, "Www.Example.Test", kTypeA);
  auto q = parse(query);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->id, 0x1234);
  EXPECT_FALSE(q->response);
  ASSERT_EQ(q->questions.size(), 1u);
  EXPECT_EQ(q->questions[0].name, "www.example.test");
  EXPECT_EQ(q->questions[0].type, kTypeA);

  auto reply = replyWith(query, {{198, 51, 100, 1}, {198, 51, 100, 2}}, 300);
  auto r = parse(reply);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->response);
  ASSERT_EQ(r->answers.size(), 2u);
  EXPECT_EQ(r->answers[0].name, "www.example.test") << "compressed name";
  EXPECT_EQ(minAnswerTtl(*r), 300u);
  auto addresses = answerAddresses(*r);
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[1], (std::vector<uint8_t>{198, 51, 100, 2}));

  ageTtls(reply, *r, 100);
  EXPECT_EQ(minAnswerTtl(*parse(reply)), 200u);
  // Parsed again so that ageing starts from the 200 now in the bytes; 200 - 1000 must stop at 0.
  ageTtls(reply, *parse(reply), 1000);
  EXPECT_EQ(minAnswerTtl(*parse(reply)), 0u) << "never below zero";
  setId(reply, 0xbeef);
  EXPECT_EQ(parse(reply)->id, 0xbeef);
}

TEST(DnsMessageTest, EmptyReplyKeepsTheQuestion) {
  // AAAA rather than A, so a reply that did not copy the question's type would show.
  auto query = buildQuery(77, "blocked.test", kTypeAaaa);
  auto reply = buildEmptyReply(*parse(query), kRcodeSuccess);
  auto r = parse(reply);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->response);
  EXPECT_EQ(r->id, 77);
  EXPECT_EQ(r->rcode, kRcodeSuccess);
  EXPECT_TRUE(r->answers.empty());
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(r->questions[0].name, "blocked.test");
  EXPECT_EQ(r->questions[0].type, kTypeAaaa);
  EXPECT_EQ(parse(buildEmptyReply(*parse(query), kRcodeServerFailure))->rcode, kRcodeServerFailure);
}

TEST(DnsMessageTest, RefusesMalformedMessages) {
  auto query = buildQuery(1, "a.test", kTypeA);
  auto reply = replyWith(query, {{1, 2, 3, 4}}, 60);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<Case> cases = {
      {"short header", {0, 1, 0, 0}},
      {"truncated question", {query.begin(), query.end() - 3}},
      {"truncated record", {reply.begin(), reply.end() - 1}},
      {"question count too high",
       [&] {
         auto q = query;
         // Nine entries need at least 45 bytes and this query has 24, so the count check refuses
         // it before a name is read.
         q[5] = 9;
         return q;
       }()},
      {"pointer loop", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1}},
      {"pointer past the end", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 200, 0, 1, 0, 1}},
      {"reserved label type", {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 1, 0, 1}},
  };
  // The case name is printed on failure, as the loop shares one expectation.
  for (const auto& c : cases) EXPECT_FALSE(parse(c.data)) << c.name;
}

}  // namespace
}  // namespace quillnet::engine::dns
