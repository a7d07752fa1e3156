// Service replies with values no real server sends: read without undefined behaviour.
#include <gtest/gtest.h>

#include "speedtest/service_client.h"

namespace quillnet::speedtest {
namespace {

TEST(HostileRepliesTest, NumbersOutOfRangeReadAsAbsent) {
  struct Case {
    const char* entry;
    // The third case's id is exactly 2^64, one past this type's maximum, so 0 is expected; 42.9
    // drops its fraction.
    std::uint64_t id;
    // A finite double can still overflow a float: -1e39 must give 0, while 3.4e38, just under the
    // limit, is kept.
    float latitude;
  } cases[] = {
      {R"({"url":"u","id":1e300,"lat":1e300})", 0, 0},
      {R"({"url":"u","id":-5.5,"lat":-1e39})", 0, 0},
      {R"({"url":"u","id":1.8446744073709552e19,"lat":3.4e38})", 0, 3.4e38f},
      {R"({"url":"u","id":42.9,"lat":52.5})", 42, 52.5f},
      {R"({"url":"u","id":"7","lat":"1e999"})", 7, 0},
  };
  for (const auto& c : cases) {
    auto list = parseServerList(std::string("[") + c.entry + "]");
    ASSERT_TRUE(list) << c.entry;
    // An unusable number zeroes its field but must not drop the entry, which is indexed below.
    ASSERT_EQ(list->size(), 1u) << c.entry;
    EXPECT_EQ((*list)[0].ID, c.id) << c.entry;
    EXPECT_EQ((*list)[0].Coordinates.Latitude, c.latitude) << c.entry;
  }
}

}  // namespace
}  // namespace quillnet::speedtest
