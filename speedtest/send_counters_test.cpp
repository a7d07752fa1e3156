#include "speedtest/send_counters.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "speedtest/testing/acknowledged_counts.h"

namespace quillnet::speedtest {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct PayloadCase {
  const char* name;
  std::uint64_t handed;
  std::uint64_t head;
  std::vector<SendCounters> sockets;
  std::uint64_t acknowledged;
};

TEST(AcknowledgedPayload, TurnsEachSystemsCountersIntoPayloadBytes) {
  const PayloadCase cases[] = {
      {"nothing known counts what was handed over", 5000, 200, {}, 5000},
      {"sockets that cannot tell count as nothing known", 5000, 200, {std::monostate{}}, 5000},
      {"the send queue is taken off", 5000, 200, {QueuedBytes{1200}}, 3800},
      {"a queue larger than the payload leaves none", 5000, 200, {QueuedBytes{9000}}, 0},
      {"queues of every socket add up", 5000, 0, {QueuedBytes{1000}, QueuedBytes{500}}, 3500},
      {"a silent socket beside a queue adds nothing",
       5000,
       0,
       {std::monostate{}, QueuedBytes{1000}},
       4000},
      {"the head is taken off a connection count", 5000, 200, {AckedBytes{3200}}, 3000},
      {"a connection count within the head leaves none", 5000, 200, {AckedBytes{150}}, 0},
      {"never more than was handed over", 5000, 200, {AckedBytes{9000}}, 5000},
      {"connection counts of every socket add up",
       5000,
       200,
       {AckedBytes{0}, AckedBytes{1200}, std::monostate{}},
       1000},
      {"nothing handed over, nothing acknowledged", 0, 0, {QueuedBytes{0}}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acknowledgedPayload(c.handed, c.head, c.sockets), c.acknowledged) << c.name;
  }
}

TEST(AcknowledgedFromTcpInfo, TakesOffWhatWasResentAndWhatIsInFlight) {
  EXPECT_EQ(acknowledgedFromTcpInfo(10000, 0, 0), 10000u);
  EXPECT_EQ(acknowledgedFromTcpInfo(10000, 0, 2500), 7500u);
  EXPECT_EQ(acknowledgedFromTcpInfo(10000, 1000, 2500), 6500u);
  // Counters read at slightly different moments must not wrap around.
  EXPECT_EQ(acknowledgedFromTcpInfo(1000, 800, 400), 0u);
  EXPECT_EQ(acknowledgedFromTcpInfo(0, 0, 0), 0u);
}

// Acknowledged payload bytes of a socket that carried only payload, or nothing when the system
// does not say.
std::optional<std::uint64_t> acknowledgedOf(tcp::socket& socket, std::uint64_t handed) {
  SendCounters counters = sendCounters(socket.native_handle());
  if (std::holds_alternative<std::monostate>(counters)) return std::nullopt;
  return acknowledgedPayload(handed, 0, std::span(&counters, 1));
}

// The system's own counts over loopback: while the peer reads nothing, part of what was handed
// over stays unacknowledged; once it has read everything, all of it is acknowledged.
TEST(SendCounters, FollowTheBytesThePeerAcknowledges) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  // A small window on the listener (inherited by the accepted socket) keeps the sender's queue
  // full soon.
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  acceptor.listen();
  tcp::socket sender(io);
  sender.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();

  sender.non_blocking(true);
  std::vector<char> chunk(16 * 1024, 'x');
  std::uint64_t handed = 0;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = sender.write_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block || handed > (64u << 20)) break;
    ASSERT_FALSE(ec) << ec.message();
    handed += n;
  }
  ASSERT_GT(handed, 0u);

  auto early = acknowledgedOf(sender, handed);
  if (!early) {
#ifdef _WIN32
    GTEST_SKIP() << testing::kNoAcknowledgedCounts;
#else
    FAIL() << "no send queue count";
#endif
  }
  EXPECT_LT(*early, handed);

  std::vector<char> sink(handed);
  asio::read(peer, asio::buffer(sink));
  std::optional<std::uint64_t> late;
  for (int i = 0; i < 500; ++i) {
    late = acknowledgedOf(sender, handed);
    if (late == handed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(late, handed);
}

}  // namespace
}  // namespace quillnet::speedtest
