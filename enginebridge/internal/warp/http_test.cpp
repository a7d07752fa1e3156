/*
 * Runs readResponse over canned replies, one table row per case, and checks status, body, reuse
 * flag or error text. The function serve stands in for the network and hands the bytes out in
 * pieces; each row runs with three piece sizes, because the result must not depend on where reads
 * split the reply.
 */
#include "enginebridge/internal/warp/http.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quillnet::enginebridge::warp {
namespace {

// Serves `text` in pieces of `piece` bytes, then the end of the stream.
ReadFunction serve(const std::string& text, size_t piece) {
  // Shared because std::function may copy the lambda; every copy must go on from the same
  // position.
  auto pos = std::make_shared<size_t>(0);
  return [text, piece, pos](uint8_t* buffer, size_t length) -> Result<size_t> {
    size_t n = std::min({length, piece, text.size() - *pos});
    std::memcpy(buffer, text.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// With error set, the other expectations go unread; with bodyError set, only the status is
// compared besides it.
struct ResponseCase {
  const char* name;
  std::string wire;
  int status;
  std::string body;
  bool reusable;
  std::string error;      // whole read fails
  std::string bodyError;  // head read, body failed
};

class ReadResponseTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ReadResponseTest, Reads) {
  const ResponseCase& p = GetParam();
  // Pieces of 1 byte split each CR LF over two reads, while 4096 brings any of these replies in
  // one.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
    // Starts as true, so that a row expecting false passes only if the reader cleared it.
    bool reusable = true;
    bool saw = false;
    auto response = readResponse(serve(p.wire, piece), reusable, saw);
    if (!p.error.empty()) {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().message(), p.error);
      continue;
    }
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, p.status);
    if (!p.bodyError.empty()) {
      ASSERT_TRUE(response->bodyError.has_value());
      EXPECT_EQ(response->bodyError->message(), p.bodyError);
      // The body may be partial here: ShortBody announces 9 bytes and gets "abc", though its row
      // lists an empty body.
      continue;
    }
    EXPECT_FALSE(response->bodyError.has_value());
    EXPECT_EQ(response->body, p.body);
    EXPECT_EQ(reusable, p.reusable);
  }
}

// The length in HugeLength fits a 64-bit size_t but exceeds the 8 MiB body limit, so its error
// comes before any body read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadResponseTest,
    ::testing::Values(
        ResponseCase{"Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello",
                     true},
        ResponseCase{"Chunked",
                     "HTTP/1.1 201 Created\r\ntransfer-encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n"
                     "2\r\nde\r\n0\r\nTrailer: t\r\n\r\n",
                     201, "abcde", true},
        ResponseCase{"ConnectionClose",
                     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200,
                     "ok", false},
        ResponseCase{"UntilEnd", "HTTP/1.1 403 Forbidden\r\n\r\nno", 403, "no", false},
        ResponseCase{"Http10", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x", false},
        ResponseCase{"InterimSkipped",
                     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
        ResponseCase{"ShortBody", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 200, "", false,
                     "", "unexpected EOF"},
        ResponseCase{"BadChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200,
                     "", false, "", "http: bad length \"zz\""},
        ResponseCase{"HugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 200,
                     "", false, "", "http: response body too large"},
        ResponseCase{"NotHttp", "SSH-2.0-x\r\n\r\n", 0, "", false,
                     "http: malformed status line \"SSH-2.0-x\""},
        ResponseCase{"Empty", "", 0, "", false, "unexpected EOF"},
        ResponseCase{"BadHeader", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", 0, "", false,
                     "http: malformed header line"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillnet::enginebridge::warp
