// The TLS transport's reads against a server whose records the test writes by hand: a read hands
// out every whole record already buffered, never waits for one still in flight, and reports the
// end behind them on the next read.

#include "engine/transport/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/test_support.h"
#include "engine/transport/read_test_support.h"

namespace quillnet::engine {
namespace {

using namespace std::chrono_literals;

// The server half of a TLS 1.3 connection driven over memory buffers on a blocking socket, so the
// test decides which records exist and which bytes leave in one socket write.
class HandTlsServer {
 public:
  HandTlsServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, testing::testCa().certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, testing::testCa().keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx_, 0);  // nothing but the test's records after the handshake
    ssl_ = SSL_new(ctx_);
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_);
  }
  ~HandTlsServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Accepts one client and completes the handshake; false when it fails.
  bool accept() {
    error_code ec;
    acceptor_.accept(socket_, ec);
    while (!ec) {
      int r = SSL_do_handshake(ssl_);
      if (!sendRaw(takeSealed())) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
      std::array<char, 16384> in;
      std::size_t n = socket_.read_some(asio::buffer(in), ec);
      BIO_write(SSL_get_rbio(ssl_), in.data(), static_cast<int>(n));
    }
    return false;
  }
  // Seals each piece as a record of its own, then the end (close_notify) when asked.
  void seal(const std::vector<std::string>& pieces, bool end) {
    for (const auto& piece : pieces) SSL_write(ssl_, piece.data(), static_cast<int>(piece.size()));
    if (end) SSL_shutdown(ssl_);
  }
  // What is sealed and not yet sent.
  std::string takeSealed() {
    BIO* out = SSL_get_wbio(ssl_);
    std::string bytes(BIO_ctrl_pending(out), '\0');
    BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  // Sends what is sealed in one socket write, but for its last `holdBack` bytes, which wait for
  // the next send; the bytes sent.
  std::size_t send(std::size_t holdBack = 0) {
    held_ += takeSealed();
    std::string now = held_.substr(0, held_.size() - holdBack);
    held_.erase(0, now.size());
    return sendRaw(now) ? now.size() : 0;
  }
  bool sendRaw(const std::string& bytes) {
    error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_{io_};
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string held_;
};

using testing::Read;

// Passes everything to a TCP stream and keeps the size of every write.
class RecordingStream final : public Stream {
 public:
  RecordingStream(StreamPtr inner, std::vector<std::string>& writes)
      : inner_(std::move(inner)), writes_(writes) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    inner_->readSome(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    writes_.emplace_back(static_cast<const char*>(buffer.data()), buffer.size());
    inner_->writeSome(buffer, std::move(handler));
  }
  void close() override { inner_->close(); }

 private:
  StreamPtr inner_;
  std::vector<std::string>& writes_;
};

class TlsReadTest : public ::testing::Test {
 protected:
  void SetUp() override { handshake(nullptr); }

  // Dials the server and runs the handshake, with the outbound's "tls_fragment" object when
  // given; the client's writes to TCP are kept in writes_.
  void handshake(const nlohmann::json* fragment) {
    fragment_ = fragment;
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
    nlohmann::json options = {{"enabled", true}, {"insecure", true}};
    std::string unsupported;
    auto client = proxy::TlsClient::create(FieldReader(&options, "tls"), "127.0.0.1", unsupported);
    if (fragment_) client->readFragment(FieldReader(fragment_, "tls_fragment"));
    auto stream = co_await client->handshake(
        std::make_unique<RecordingStream>(std::move(tcpStream), writes_));
    if (stream.ok()) {
      stream_ = std::move(*stream);
    } else {
      dialError_ = stream.error().message();
    }
  }

  void waitArrived(std::size_t bytes) { testing::waitArrived(tcp_->socket(), bytes); }
  std::vector<Read> read(std::size_t size, int count, std::string& data) {
    return testing::readSome(io_, *stream_, size, count, data);
  }

  asio::io_context io_;
  HandTlsServer server_;
  bool accepted_ = false;
  TcpStream* tcp_ = nullptr;
  StreamPtr stream_;
  std::string dialError_;
  const nlohmann::json* fragment_ = nullptr;
  std::vector<std::string> writes_;
};

const std::string kEof = asio::error::make_error_code(asio::error::eof).message();

// `count` pieces of `size` bytes, each of its own letter.
std::vector<std::string> pieces(int count, std::size_t size) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(size, static_cast<char>('a' + i % 26));
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

struct DrainCase {
  const char* name;
  int records;
  std::size_t recordSize, bufferSize;
  std::vector<Read> reads;  // up to and including the end
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class Drains : public TlsReadTest, public ::testing::WithParamInterface<DrainCase> {};

// Many small records and the end arrive together: reads hand them out as far as the buffer goes
// (a record larger than what is left is split across reads), in order, and the end comes after
// the last byte.
TEST_P(Drains, EveryBufferedRecordInOrder) {
  const auto& c = GetParam();
  auto sent = pieces(c.records, c.recordSize);
  server_.seal(sent, true);
  waitArrived(server_.send());
  std::string data;
  EXPECT_EQ(read(c.bufferSize, 100, data), c.reads);
  EXPECT_TRUE(data == joined(sent)) << data.size();
}

INSTANTIATE_TEST_SUITE_P(
    Records, Drains,
    ::testing::Values(
        // Sixteen records of 1,000 bytes: one read, where each record used to take one.
        DrainCase{"SixteenInOneRead", 16, 1000, 64 * 1024, {{16000, ""}, {0, kEof}}},
        DrainCase{"BufferSmallerThanTheRecords",
                  16,
                  1000,
                  2500,
                  {{2500, ""},
                   {2500, ""},
                   {2500, ""},
                   {2500, ""},
                   {2500, ""},
                   {2500, ""},
                   {1000, ""},
                   {0, kEof}}},
        DrainCase{
            "RecordsLargerThanTheBuffer",
            4,
            4000,
            3000,
            {{3000, ""}, {3000, ""}, {3000, ""}, {3000, ""}, {3000, ""}, {1000, ""}, {0, kEof}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A record still in flight is not waited for: the read returns the whole ones before it, and the
// next read takes the rest once it arrives.
TEST_F(TlsReadTest, RecordInFlightIsLeftToTheNextRead) {
  auto sent = pieces(3, 1000);
  server_.seal(sent, true);
  waitArrived(server_.send(600));  // the last record short of its tail, the end not sent
  std::string data;
  EXPECT_EQ(read(64 * 1024, 1, data), (std::vector<Read>{{2000, ""}}));
  server_.send();
  EXPECT_EQ(read(64 * 1024, 2, data), (std::vector<Read>{{1000, ""}, {0, kEof}}));
  EXPECT_TRUE(data == joined(sent)) << data.size();
}

// A record that fails authentication behind good ones, all buffered together: the good bytes
// come first, the failure on the next read and again on the one after it.
TEST_F(TlsReadTest, BrokenRecordBehindGoodOnesFailsTheNextRead) {
  server_.seal(pieces(3, 1000), false);
  std::string bytes = server_.takeSealed();
  bytes.back() ^= 1;  // the last record's tag
  ASSERT_TRUE(server_.sendRaw(bytes));
  waitArrived(bytes.size());
  std::string data;
  auto reads = read(64 * 1024, 3, data);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], (Read{2000, ""}));
  EXPECT_EQ(reads[1].size, 0u);
  EXPECT_EQ(reads[1].error, "decryption failed or bad record mac (SSL routines)");
  EXPECT_EQ(read(64 * 1024, 1, data), (std::vector<Read>{reads[1]}));
  EXPECT_EQ(data, joined(pieces(2, 1000)));
}

struct FragmentCase {
  const char* name;
  nlohmann::json fragment;
  std::size_t min, max;
};

void PrintTo(const FragmentCase& c, std::ostream* os) { *os << c.fragment.dump(); }

class Fragments : public TlsReadTest, public ::testing::WithParamInterface<FragmentCase> {
 protected:
  void SetUp() override { handshake(&GetParam().fragment); }
};

// With "tls_fragment" the ClientHello record goes out in writes of the asked sizes and the
// handshake completes; what follows it is written whole.
TEST_P(Fragments, HelloInPiecesThenWholeWrites) {
  const auto& c = GetParam();
  ASSERT_GE(writes_.size(), 2u);
  const std::string& first = writes_[0];
  ASSERT_GE(first.size(), 5u);
  ASSERT_EQ(first[0], 22);  // a handshake record
  std::size_t record = 5 + (std::size_t(uint8_t(first[3])) << 8 | uint8_t(first[4]));
  std::size_t sent = 0, pieces = 0;
  while (pieces < writes_.size() && sent < record) {
    const std::size_t n = writes_[pieces++].size();
    sent += n;
    if (sent < record) {
      EXPECT_GE(n, c.min);
    }
    EXPECT_LE(n, c.max);
  }
  EXPECT_EQ(sent, record) << "a piece crossed the end of the hello";
  EXPECT_GE(pieces, record / c.max);
  // After the handshake: a 3,000-byte write is one record in one write.
  std::size_t before = writes_.size();
  asio::co_spawn(
      io_,
      [this]() -> awaitable<void> {
        std::string big(3000, 'x');
        co_await asio::async_write(*stream_, asio::buffer(big), kUseAwaitable);
      },
      asio::detached);
  io_.restart();
  io_.run();
  ASSERT_EQ(writes_.size(), before + 1);
  EXPECT_GT(writes_.back().size(), 3000u);
  std::string data;
  server_.seal({"ping"}, false);
  server_.send();
  EXPECT_EQ(read(1024, 1, data), (std::vector<Read>{{4, ""}}));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Fragments,
    ::testing::Values(FragmentCase{"Fixed", {{"enabled", true}, {"size", 7}}, 7, 7},
                      FragmentCase{"RangeWithSleep",
                                   {{"enabled", true}, {"size", "20-30"}, {"sleep", "2ms"}},
                                   20,
                                   30},
                      FragmentCase{"Defaults", {{"enabled", true}}, 10, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TlsFragment, MalformedFields) {
  struct Case {
    nlohmann::json fragment;
    std::string error;
  } cases[] = {
      {{{"enabled", true}, {"size", 0}}, "tls_fragment.size: value out of range"},
      {{{"enabled", true}, {"size", "30-20"}}, "tls_fragment.size: value out of range"},
      {{{"enabled", true}, {"size", "1-20000"}}, "tls_fragment.size: value out of range"},
      {{{"enabled", true}, {"size", "ten"}}, "tls_fragment.size: invalid range: ten"},
      {{{"enabled", true}, {"size", "10-"}}, "tls_fragment.size: invalid range: 10-"},
      {{{"enabled", true}, {"size", true}},
       "tls_fragment.size: expected a number or a range such as \"10-100\""},
  };
  nlohmann::json options = {{"enabled", true}};
  std::string unsupported;
  auto client = proxy::TlsClient::create(FieldReader(&options, "tls"), "127.0.0.1", unsupported);
  for (const auto& c : cases) {
    try {
      client->readFragment(FieldReader(&c.fragment, "tls_fragment"));
      ADD_FAILURE() << c.fragment.dump() << " was accepted";
    } catch (const FieldError& e) {
      EXPECT_EQ(e.message, c.error);
    }
  }
}

}  // namespace
}  // namespace quillnet::engine
