// The WebSocket transport's reads against a server whose frames the test writes by hand: a read
// takes the data of every whole data frame already buffered, stops at a control frame, and never
// waits for a frame still in flight.

#include "engine/transport/ws.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/test_support.h"
#include "engine/transport/read_test_support.h"

namespace quillnet::engine {
namespace {

using namespace std::chrono_literals;

// Answers one client's upgrade request on a blocking socket; then sends what the test hands it.
class HandWsServer {
 public:
  HandWsServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  bool accept() {
    error_code ec;
    acceptor_.accept(socket_, ec);
    asio::streambuf in;
    if (!ec) asio::read_until(socket_, in, "\r\n\r\n", ec);
    if (ec) return false;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    const std::string name = "Sec-WebSocket-Key: ";
    auto at = head.find(name);
    if (at == std::string::npos) return false;
    std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string accept(28, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept.data()), digest, sizeof(digest));
    return send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n");
  }
  // In one socket write.
  bool send(const std::string& bytes) {
    error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_{io_};
};

// One unmasked server frame.
std::string frame(uint8_t opcode, const std::string& payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size()));
  }
  return out + payload;
}

std::string data(int count, std::size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i) out += frame(0x2, std::string(size, char('a' + i)));
  return out;
}

const std::string kPing = frame(0x9, "hi");
const std::string kClose = frame(0x8, "");
const std::string kEof = asio::error::make_error_code(asio::error::eof).message();

using testing::Read;

struct Case {
  const char* name;
  std::string sent;      // arrives before the first read
  std::size_t heldBack;  // bytes at its end that arrive only after the first read
  std::size_t bufferSize;
  std::vector<Read> reads;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WsReads : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::thread server([this] { accepted_ = server_.accept(); });
    asio::co_spawn(io_, connect(), asio::detached);
    io_.run();
    server.join();
    ASSERT_TRUE(accepted_);
    ASSERT_TRUE(stream_) << dialError_;
  }

  awaitable<void> connect() {
    tcp::socket socket(io_);
    auto [ec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), server_.port()), kUseAwaitable);
    if (ec) {
      dialError_ = ec.message();
      co_return;
    }
    auto tcpStream = std::make_unique<TcpStream>(std::move(socket));
    tcp_ = tcpStream.get();
    nlohmann::json options = {{"type", "ws"}};
    std::string unsupported;
    auto stream = co_await proxy::wsHandshake(
        std::move(tcpStream), proxy::readWsOptions(FieldReader(&options, "transport"), unsupported),
        "127.0.0.1");
    if (stream.ok()) {
      stream_ = std::move(*stream);
    } else {
      dialError_ = stream.error().message();
    }
  }

  void waitArrived(std::size_t bytes) { testing::waitArrived(tcp_->socket(), bytes); }
  std::vector<Read> read(std::size_t size, int count) {
    return testing::readSome(io_, *stream_, size, count, received_);
  }

  asio::io_context io_;
  HandWsServer server_;
  bool accepted_ = false;
  TcpStream* tcp_ = nullptr;
  StreamPtr stream_;
  std::string dialError_, received_;
};

// The payload bytes of every data frame in `frames`, in order.
std::string payloads(const std::string& frames) {
  std::string out;
  for (std::size_t at = 0; at + 2 <= frames.size();) {
    auto b0 = uint8_t(frames[at]), b1 = uint8_t(frames[at + 1]);
    std::size_t len = b1 & 0x7f, head = 2;
    if (len == 126) len = std::size_t(uint8_t(frames[at + 2])) << 8 | uint8_t(frames[at + 3]);
    if ((b1 & 0x7f) == 126) head = 4;
    if ((b0 & 0x0f) <= 0x2) out += frames.substr(at + head, len);
    at += head + len;
  }
  return out;
}

TEST_P(WsReads, HandOutBufferedFrames) {
  const auto& c = GetParam();
  std::string now = c.sent.substr(0, c.sent.size() - c.heldBack);
  ASSERT_TRUE(server_.send(now));
  waitArrived(now.size());
  auto reads = read(c.bufferSize, 1);
  if (c.heldBack > 0) {
    ASSERT_TRUE(server_.send(c.sent.substr(now.size())));
    waitArrived(c.heldBack);
  }
  if (reads.back().error.empty()) {
    auto rest = read(c.bufferSize, int(c.reads.size()) - 1);
    reads.insert(reads.end(), rest.begin(), rest.end());
  }
  EXPECT_EQ(reads, c.reads);
  EXPECT_TRUE(received_ == payloads(c.sent)) << received_.size();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WsReads,
    ::testing::Values(
        // Sixteen frames of 1,000 bytes: one read, where each frame used to take one.
        Case{"SixteenInOneRead", data(16, 1000) + kClose, 0, 64 * 1024, {{16000, ""}, {0, kEof}}},
        Case{"BufferSmallerThanTheFrames",
             data(6, 1000) + kClose,
             0,
             2500,
             {{2500, ""}, {2500, ""}, {1000, ""}, {0, kEof}}},
        // A control frame ends the read; the next one skips it and goes on.
        Case{"PingBetween",
             data(3, 1000) + kPing + data(2, 1000) + kClose,
             0,
             64 * 1024,
             {{3000, ""}, {2000, ""}, {0, kEof}}},
        // Empty data frames between full ones are no end.
        Case{"EmptyFrames",
             frame(0x2, "") + data(2, 500) + frame(0x2, "") + data(1, 500) + kClose,
             0,
             64 * 1024,
             {{1500, ""}, {0, kEof}}},
        // A frame whose head is still in flight is left to the next read.
        Case{"HeadInFlight",
             data(3, 1000) + kClose,
             1000 + 3,
             64 * 1024,
             {{2000, ""}, {1000, ""}, {0, kEof}}},
        // A frame whose payload is still in flight: its bytes so far come with the whole ones.
        Case{"PayloadInFlight",
             data(3, 1000) + kClose,
             400 + 2,
             64 * 1024,
             {{2600, ""}, {400, ""}, {0, kEof}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillnet::engine
