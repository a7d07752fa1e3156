// Proxy outbounds without a server: what a document may ask for and how it is refused, and the
// hand-written SHAKE128 against OpenSSL's; the relay between an inbound connection and its
// outbound. Traffic against real servers is in tests/integration/proxy_test.cpp.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/instance.h"
#include "engine/options.h"
#include "engine/proto/crypto.h"
#include "engine/proto/vmess_kdf.h"

namespace quillnet::engine {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

Result<std::unique_ptr<Instance>> build(const std::string& outbound) {
  auto options = readOptions(R"({"outbounds": [)" + outbound + "]}");
  if (!options.ok()) return options.error();
  return Instance::create(std::move(*options), nullptr);
}

// Dials TCP and UDP through outbound "p" on the instance's own loop.
std::string dialError(Instance& instance) {
  if (auto status = instance.start(); !status.ok()) return status.error().message();
  auto done = asio::co_spawn(
      instance.context().io,
      [](Outbound* out) -> awaitable<std::string> {
        const Destination to{"127.0.0.1", 1};
        auto tcp = co_await out->dialTcp(to);
        auto udp = co_await out->listenPacket(to);
        std::string error = tcp.ok() ? "connected" : tcp.error().message();
        if (!udp.ok() && udp.error().message() != error)
          error += " / udp: " + udp.error().message();
        co_return error;
      }(instance.outbound("p")),
      asio::use_future);
  return done.get();
}

struct Case {
  const char* name;
  std::string outbound;
  std::string error;
};

const std::string kVmess =
    R"("type": "vmess", "tag": "p", "server": "127.0.0.1", "server_port": 1,
       "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811")";
const std::string kSs =
    R"("type": "shadowsocks", "tag": "p", "server": "127.0.0.1", "server_port": 1,
       "password": "pw")";

class Refused : public ::testing::TestWithParam<Case> {};

// A feature we do not carry or a malformed field makes only that server unusable: the instance
// builds, and the outbound refuses every dial, TCP and UDP, naming the feature or the place.
TEST_P(Refused, EveryDialNamingTheCause) {
  auto instance = build(GetParam().outbound);
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  EXPECT_EQ(dialError(**instance), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Features, Refused,
    ::testing::Values(
        Case{"Reality",
             "{" + kVmess + R"(, "tls": {"enabled": true, "reality": {"enabled": true}}})",
             "unsupported tls feature: reality"},
        Case{"Ech", "{" + kVmess + R"(, "tls": {"enabled": true, "ech": {"enabled": true}}})",
             "unsupported tls feature: ech"},
        Case{"HttpUpgrade", "{" + kVmess + R"(, "transport": {"type": "httpupgrade"}})",
             "unsupported transport: httpupgrade"},
        Case{"WsEarlyData",
             "{" + kVmess + R"(, "transport": {"type": "ws", "max_early_data": 2048}})",
             "unsupported transport feature: ws early data"},
        Case{"Multiplex", "{" + kVmess + R"(, "multiplex": {"enabled": true}})",
             "unsupported feature: multiplex"},
        Case{"VmessLegacy", "{" + kVmess + R"(, "alter_id": 64})",
             "unsupported vmess alter id: legacy headers"},
        Case{"VmessZero", "{" + kVmess + R"(, "security": "zero"})",
             "unsupported vmess security: zero"},
        Case{"VlessFlow",
             R"({"type": "vless", "tag": "p", "server": "127.0.0.1", "server_port": 1,
                 "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision"})",
             "unsupported vless flow: xtls-rprx-vision"},
        Case{"Shadowsocks2022", "{" + kSs + R"(, "method": "2022-blake3-aes-128-gcm"})",
             "unsupported shadowsocks method: 2022-blake3-aes-128-gcm"},
        Case{"ShadowsocksStreamCipher", "{" + kSs + R"(, "method": "aes-256-cfb"})",
             "unsupported shadowsocks method: aes-256-cfb"},
        Case{"ShadowsocksPlugin",
             "{" + kSs + R"(, "method": "aes-128-gcm", "plugin": "obfs-local"})",
             "unsupported shadowsocks plugin: obfs-local"},
        Case{"Socks4",
             R"({"type": "socks", "tag": "p", "server": "127.0.0.1", "server_port": 1,
                 "version": "4a"})",
             "unsupported socks version: 4a"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef QN_QUIC
// QUIC carries its TLS inside: a document without "tls" is malformed, and there is no browser's
// hello to give.
INSTANTIATE_TEST_SUITE_P(
    Quic, Refused,
    ::testing::Values(Case{"WithoutTls", "{" + kVmess + R"(, "transport": {"type": "quic"}})",
                           "invalid outbound: tls: the quic transport needs tls"},
                      Case{"Utls",
                           "{" + kVmess +
                               R"(, "tls": {"enabled": true, "utls": {"enabled": true}},
                                  "transport": {"type": "quic"}})",
                           "unsupported tls feature: utls over the quic transport"}),
    [](const auto& info) { return std::string(info.param.name); });
#else
// Built without ngtcp2 (the Windows build), the engine does not carry QUIC.
INSTANTIATE_TEST_SUITE_P(Quic, Refused,
                         ::testing::Values(Case{
                             "Unsupported",
                             "{" + kVmess +
                                 R"(, "tls": {"enabled": true}, "transport": {"type": "quic"}})",
                             "unsupported transport: quic"}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// Switched-off and empty option objects are "off": the outbound dials as usual (here to a port
// where nothing listens, so the dial fails at the TCP connect rather than as unsupported).
TEST(ProxyOptions, EmptyOrDisabledObjectsAreOff) {
  auto instance = build("{" + kVmess + R"(, "tls": {"enabled": false, "utls": {"enabled": true}},
      "multiplex": {}, "transport": {}, "tls_fragment": {}})");
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  std::string error = dialError(**instance);
  EXPECT_EQ(error.find("unsupported"), std::string::npos) << error;
  EXPECT_TRUE(error.starts_with("dial 127.0.0.1:1: ")) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, Refused,
    ::testing::Values(
        Case{"NoServer", R"({"type": "socks", "tag": "p", "server_port": 1})",
             "invalid outbound: server: missing server address"},
        Case{"PortRange", R"({"type": "socks", "tag": "p", "server": "h", "server_port": 70000})",
             "invalid outbound: server_port: value out of range"},
        Case{"BadUuid",
             R"({"type": "vless", "tag": "p", "server": "h", "server_port": 1, "uuid": "x"})",
             "invalid outbound: uuid: invalid uuid"},
        Case{"NoMethod", "{" + kSs + "}", "invalid outbound: method: missing method"},
        Case{"TrojanNoPassword",
             R"({"type": "trojan", "tag": "p", "server": "h", "server_port": 1})",
             "invalid outbound: password: missing password"},
        Case{"UnknownTransport", "{" + kVmess + R"(, "transport": {"type": "carrier-pigeon"}})",
             "invalid outbound: transport.type: unknown transport type: carrier-pigeon"},
        Case{"HeaderInjection",
             "{" + kVmess +
                 R"(, "transport": {"type": "ws", "headers": {"Host": "a\r\nX-Evil: 1"}}})",
             "invalid outbound: transport.headers.Host: invalid header value"},
        Case{"H2HeaderInjection",
             "{" + kVmess +
                 R"(, "transport": {"type": "http", "headers": {"X-A": "a\r\nX-Evil: 1"}}})",
             "invalid outbound: transport.headers.X-A: invalid header value"},
        Case{"H2ConnectionHeader",
             "{" + kVmess + R"(, "transport": {"type": "http", "headers": {"Connection": "x"}}})",
             "invalid outbound: transport.headers.Connection: invalid header name"},
        Case{"H2Method", "{" + kVmess + R"(, "transport": {"type": "http", "method": "P UT"}})",
             "invalid outbound: transport.method: invalid method"},
        Case{"H2Host", "{" + kVmess + R"(, "transport": {"type": "http", "host": ["a/b"]}})",
             "invalid outbound: transport.host: invalid host"},
        Case{"H2Path", "{" + kVmess + R"(, "transport": {"type": "http", "path": "/a b"}})",
             "invalid outbound: transport.path: invalid path"},
        Case{"TlsVersion", "{" + kVmess + R"(, "tls": {"enabled": true, "min_version": "2.0"}})",
             "invalid outbound: tls.min_version: unknown tls version: 2.0"},
        Case{"TlsOnShadowsocks",
             "{" + kSs + R"(, "method": "aes-128-gcm", "tls": {"enabled": true}})",
             "invalid outbound: tls: this protocol takes no tls"},
        Case{"BadCertificate",
             "{" + kVmess + R"(, "tls": {"enabled": true, "certificate": "not a pem"}})",
             "invalid outbound: tls.certificate: invalid certificate"},
        Case{
            "UtlsFingerprint",
            "{" + kVmess +
                R"(, "tls": {"enabled": true, "utls": {"enabled": true, "fingerprint": "netscape"}}})",
            "invalid outbound: tls.utls.fingerprint: unknown fingerprint: netscape"}),
    [](const auto& info) { return std::string(info.param.name); });

// The chunk-size masks come from our own SHAKE128; it must match OpenSSL's byte for byte,
// across several rate blocks.
TEST(Shake128, MatchesOpenSsl) {
  const uint8_t seed[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> expected(1000);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, seed, sizeof(seed)), 1);
  ASSERT_EQ(EVP_DigestFinalXOF(ctx, expected.data(), expected.size()), 1);
  EVP_MD_CTX_free(ctx);
  proxy::Shake128 shake(seed, sizeof(seed));
  std::vector<uint8_t> got(1000);
  shake.read(got.data(), 3);  // odd first read: squeezing continues mid-lane
  shake.read(got.data() + 3, got.size() - 3);
  EXPECT_EQ(got, expected);
}

// ---- relay ----

// Bytes in which loss, duplication or reordering shows.
std::string pattern(std::size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string readToEnd(tcp::socket& s) {
  std::string out;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    error_code ec;
    std::size_t n = s.read_some(asio::buffer(chunk), ec);
    out.append(chunk.data(), n);
    if (ec) return out;
  }
}

// Writes everything, then ends the sending side; true when all of it went out.
bool writeAndEnd(tcp::socket& s, const std::string& data) {
  error_code ec;
  asio::write(s, asio::buffer(data), ec);
  if (!ec) s.shutdown(tcp::socket::shutdown_send, ec);
  return !ec;
}

// ---- chunk streams ----

// The server half of a shadowsocks (aes-128-gcm) stream, sealed by hand: a salt, then chunks of
// [sealed length][sealed payload]. A flaw can be put into a chunk's length or payload tag.
class SsSealer {
 public:
  enum class Flaw { None, LengthTag, PayloadTag };
  explicit SsSealer(const std::string& password) : out_(16, 0x5a) {
    auto key = proxy::md5(password);  // the master key of a 16-byte method
    auto subkey = proxy::hkdfSha1(key.data(), key.size(), out_.data(), 16, "ss-subkey", 16);
    aead_ = std::make_unique<proxy::Aead>(proxy::AeadKind::Aes128Gcm, subkey.data());
  }
  SsSealer& chunk(const std::string& payload, Flaw flaw = Flaw::None) {
    std::size_t at = out_.size();
    out_.resize(at + 2 + 16 + payload.size() + 16);
    uint8_t len[2] = {uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    aead_->seal(nonce_, len, 2, out_.data() + at);
    proxy::incrementNonce(nonce_, sizeof(nonce_));
    aead_->seal(nonce_, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                out_.data() + at + 18);
    proxy::incrementNonce(nonce_, sizeof(nonce_));
    if (flaw == Flaw::LengthTag) out_[at + 17] ^= 1;
    if (flaw == Flaw::PayloadTag) out_.back() ^= 1;
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  std::vector<uint8_t> out_;
  std::unique_ptr<proxy::Aead> aead_;
  uint8_t nonce_[12] = {};
};

// One read of the client's stream: what it returned.
struct Read {
  std::string data;
  std::string error;  // empty for none
  bool operator==(const Read&) const = default;
};

void PrintTo(const Read& r, std::ostream* os) {
  *os << "{" << r.data.size() << " bytes \"" << r.data.substr(0, 40) << "\", \"" << r.error
      << "\"}";
}

// A shadowsocks outbound whose server is played by the test on a thread of its own: it takes the
// client's request, then sends its pieces one by one and ends its sending.
class ChunkStreamTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "chunk-test";

  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    auto instance = build(R"({"type": "shadowsocks", "tag": "p", "server": "127.0.0.1",
        "method": "aes-128-gcm", "password": ")" +
                          std::string(kPassword) + R"(", "server_port": )" +
                          std::to_string(acceptor_.local_endpoint().port()) + "}");
    ASSERT_TRUE(instance.ok()) << instance.error().message();
    instance_ = std::move(*instance);
    ASSERT_TRUE(instance_->start().ok());
  }

  void TearDown() override {
    if (!instance_) return;
    dropStream();
    if (server_.joinable()) server_.join();
    instance_->close();
  }

  // The stream is closed on the loop that runs it.
  void dropStream() {
    asio::co_spawn(
        instance_->context().io,
        [this]() -> awaitable<void> {
          stream_.reset();
          co_return;
        },
        asio::use_future)
        .get();
  }

  // Dials through the outbound; the server sends `pieces`, pausing after each so that it
  // arrives on its own. With `waitSent`, returns once the server has sent and ended everything.
  void serve(std::vector<std::vector<uint8_t>> pieces, std::chrono::milliseconds pause = 0ms,
             bool waitSent = true) {
    dropStream();
    if (server_.joinable()) server_.join();
    std::promise<void> sent;
    auto done = sent.get_future();
    server_ =
        std::thread([this, pieces = std::move(pieces), pause, sent = std::move(sent)]() mutable {
          tcp::socket s(io_);
          error_code ec;
          acceptor_.accept(s, ec);
          std::array<uint8_t, 512> request;
          if (!ec) s.read_some(asio::buffer(request), ec);  // salt and the address chunk
          s.set_option(tcp::no_delay(true), ec);
          for (const auto& piece : pieces) {
            asio::write(s, asio::buffer(piece), ec);
            std::this_thread::sleep_for(pause);
          }
          s.shutdown(tcp::socket::shutdown_send, ec);
          sent.set_value();
          // Open until the client is done with it.
          while (!ec) s.read_some(asio::buffer(request), ec);
        });
    // The future wants a value that can be made empty: the stream, or the dial's error.
    auto dialed = asio::co_spawn(
                      instance_->context().io,
                      [](Outbound* out) -> awaitable<std::pair<StreamPtr, std::string>> {
                        const Destination to{"127.0.0.1", 9};
                        auto s = co_await out->dialTcp(to);
                        if (!s.ok()) co_return std::pair{nullptr, s.error().message()};
                        co_return std::pair{std::move(*s), ""};
                      }(instance_->outbound("p")),
                      asio::use_future)
                      .get();
    ASSERT_TRUE(dialed.first) << dialed.second;
    stream_ = std::move(dialed.first);
    if (waitSent) done.wait();
  }

  // Reads with a buffer of `size` bytes until the stream reports an error `errorsToSee` times.
  std::vector<Read> readAll(std::size_t size, int errorsToSee = 1) {
    auto reads = asio::co_spawn(
        instance_->context().io,
        [](Stream& s, std::size_t size, int errors) -> awaitable<std::vector<Read>> {
          std::vector<Read> out;
          std::string buffer(size, '\0');
          while (errors > 0 && out.size() < 100000) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), kUseAwaitable);
            out.push_back({buffer.substr(0, n), ec ? ec.message() : ""});
            if (ec) --errors;
          }
          co_return out;
        }(*stream_, size, errorsToSee),
        asio::use_future);
    return reads.get();
  }

  static std::string joined(const std::vector<Read>& reads) {
    std::string all;
    for (const auto& r : reads) all += r.data;
    return all;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::unique_ptr<Instance> instance_;
  StreamPtr stream_;
  std::thread server_;
};

const std::string kEof = asio::error::make_error_code(asio::error::eof).message();
const std::string kDenied = asio::error::make_error_code(asio::error::access_denied).message();

struct ChunkCase {
  const char* name;
  std::function<void(SsSealer&)> chunks;
  std::vector<Read> reads;  // with a 64 KiB buffer, up to and including the second error
};

void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ChunksInOneRead : public ChunkStreamTest, public ::testing::WithParamInterface<ChunkCase> {};

// Everything the server sent is buffered before the first read: every whole chunk that opens is
// handed out in that read, and a flaw or the end behind them is reported on the next read, and
// again on every read after it.
TEST_P(ChunksInOneRead, BytesFirstThenTheFailure) {
  SsSealer server(kPassword);
  GetParam().chunks(server);
  serve({server.bytes()});
  EXPECT_EQ(readAll(64 * 1024, 2), GetParam().reads);
}

using Flaw = SsSealer::Flaw;

INSTANTIATE_TEST_SUITE_P(
    Shadowsocks, ChunksInOneRead,
    ::testing::Values(
        ChunkCase{"AllOpen",
                  [](SsSealer& s) { s.chunk("one ").chunk("two ").chunk("three"); },
                  {{"one two three", ""}, {"", kEof}, {"", kEof}}},
        ChunkCase{"EndRightAfterAWholeChunk",
                  [](SsSealer& s) { s.chunk("only"); },
                  {{"only", ""}, {"", kEof}, {"", kEof}}},
        ChunkCase{"BadPayloadTagInTheLast",
                  [](SsSealer& s) { s.chunk("one ").chunk("two ").chunk("bad", Flaw::PayloadTag); },
                  {{"one two ", ""}, {"", kDenied}, {"", kDenied}}},
        ChunkCase{"BadLengthTagInTheLast",
                  [](SsSealer& s) { s.chunk("one ").chunk("two ").chunk("bad", Flaw::LengthTag); },
                  {{"one two ", ""}, {"", kDenied}, {"", kDenied}}},
        ChunkCase{"BadFirstChunk",
                  [](SsSealer& s) { s.chunk("bad", Flaw::PayloadTag).chunk("never"); },
                  {{"", kDenied}, {"", kDenied}}},
        ChunkCase{"EmptyChunkSkipped",
                  [](SsSealer& s) { s.chunk("a").chunk("").chunk("b"); },
                  {{"ab", ""}, {"", kEof}, {"", kEof}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A chunk cut short by the server's end is not handed out.
TEST_F(ChunkStreamTest, EndInsideAChunkHandsOutOnlyWholeChunks) {
  SsSealer server(kPassword);
  server.chunk("whole ").chunk("cut");
  auto bytes = server.bytes();
  bytes.pop_back();
  serve({bytes});
  EXPECT_EQ(readAll(64 * 1024, 2), (std::vector<Read>{{"whole ", ""}, {"", kEof}, {"", kEof}}));
}

// Chunks larger than the reader's buffer are handed out over several reads, and the chunks
// behind them follow in order, whatever the buffer size.
TEST_F(ChunkStreamTest, SmallReadBuffersGetEveryByteInOrder) {
  const std::string big = pattern(16383, 5), small = "tail";
  for (std::size_t size : {1, 3, 4096, 16383, 16384, 20000}) {
    SCOPED_TRACE(size);
    SsSealer server(kPassword);
    server.chunk(big).chunk(small).chunk(big);
    serve({server.bytes()});
    auto reads = readAll(size);
    EXPECT_TRUE(joined(reads) == big + small + big) << joined(reads).size();
    EXPECT_EQ(reads.back(), (Read{"", kEof}));
    for (const auto& r : reads) EXPECT_LE(r.data.size(), size);
  }
}

// The server's bytes split at every position, the halves arriving apart while the client reads:
// every chunk arrives whole and in order, and the end is reported once the bytes are out.
TEST_F(ChunkStreamTest, ChunksSplitAtEveryPosition) {
  SsSealer server(kPassword);
  server.chunk("first").chunk("second!");
  const auto& bytes = server.bytes();
  for (std::size_t at = 1; at < bytes.size(); ++at) {
    SCOPED_TRACE(at);
    serve({{bytes.begin(), bytes.begin() + long(at)}, {bytes.begin() + long(at), bytes.end()}}, 2ms,
          false);
    auto reads = readAll(64 * 1024);
    EXPECT_EQ(joined(reads), "firstsecond!");
    EXPECT_EQ(reads.back(), (Read{"", kEof}));
  }
}

// An instance with a socks inbound and a direct outbound, and a target that serves the relayed
// connection on a thread of its own. A watchdog closes the instance after 20 s, so a stalled
// relay fails the test instead of hanging it.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = readOptions(R"({"inbounds": [{"type": "socks", "tag": "in",
        "listen": "127.0.0.1", "listen_port": 0}], "outbounds": [{"type": "direct", "tag": "direct"}]})");
    ASSERT_TRUE(options.ok()) << options.error().message();
    auto instance = Instance::create(std::move(*options), nullptr);
    ASSERT_TRUE(instance.ok()) << instance.error().message();
    instance_ = std::move(*instance);
    ASSERT_TRUE(instance_->start().ok());
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 20s, [this] { return finished_; })) {
        ADD_FAILURE() << "the relay stalled";
        instance_->close();
      }
    });
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    if (instance_) instance_->close();
    if (target_.joinable()) target_.join();
  }

  // A client connected through the relay to a new target that runs `serve`.
  tcp::socket open(std::function<void(tcp::socket&)> serve) {
    if (target_.joinable()) target_.join();
    auto acceptor =
        std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    uint16_t port = acceptor->local_endpoint().port();
    target_ = std::thread([this, acceptor, serve = std::move(serve)] {
      tcp::socket s(io_);
      error_code ec;
      acceptor->accept(s, ec);
      if (!ec) serve(s);
    });
    tcp::socket client(io_);
    error_code ec;
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), instance_->inboundPort("in")),
                   ec);
    std::array<uint8_t, 13> hello = {
        5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
    std::array<uint8_t, 12> reply{};
    if (!ec) asio::write(client, asio::buffer(hello), ec);
    if (!ec) asio::read(client, asio::buffer(reply), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(reply[3], 0) << "socks connect refused";
    return client;
  }

  int64_t uplink() const { return instance_->traffic().uplinkTotal.load(); }
  int64_t downlink() const { return instance_->traffic().downlinkTotal.load(); }

  asio::io_context io_;
  std::unique_ptr<Instance> instance_;
  std::thread target_, watchdog_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
};

// Both directions at full speed at once, each longer than the relay's buffers, then each side
// ends its sending: every byte arrives in order, both ends see the end, and the counters hold
// exactly what was carried.
TEST_F(RelayTest, BulkBothWaysArrivesWholeAndCounted) {
  const std::size_t size = 6 << 20;
  const std::string up = pattern(size, 1), down = pattern(size, 2);
  std::string atTarget;
  tcp::socket client = open([&](tcp::socket& s) {
    std::thread writer([&] { EXPECT_TRUE(writeAndEnd(s, down)); });
    atTarget = readToEnd(s);
    writer.join();
  });
  std::thread writer([&] { EXPECT_TRUE(writeAndEnd(client, up)); });
  std::string atClient = readToEnd(client);
  writer.join();
  target_.join();
  EXPECT_TRUE(atTarget == up) << "uplink bytes differ: " << atTarget.size() << " of " << size;
  EXPECT_TRUE(atClient == down) << "downlink bytes differ: " << atClient.size() << " of " << size;
  EXPECT_EQ(uplink(), int64_t(size));
  EXPECT_EQ(downlink(), int64_t(size));
}

// The client ends its sending first; the target only answers once it has seen that end, so the
// answer shows the end went through while the way back stayed open.
TEST_F(RelayTest, AnswerAfterTheClientsEndArrives) {
  for (std::size_t size : {std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string request = pattern(size, 3);
    std::string atTarget;
    tcp::socket client = open([&](tcp::socket& s) {
      atTarget = readToEnd(s);
      EXPECT_TRUE(writeAndEnd(s, "got " + std::to_string(atTarget.size())));
    });
    ASSERT_TRUE(writeAndEnd(client, request));
    EXPECT_EQ(readToEnd(client), "got " + std::to_string(size));
    target_.join();
    EXPECT_TRUE(atTarget == request);
  }
}

// Closing the instance while a relay has reads and writes pending (the target reads nothing, so
// the client's bytes pile up in the relay) ends both connections; the target holds exactly the
// bytes counted.
TEST_F(RelayTest, ClosingEndsARelayWithWorkPending) {
  std::promise<void> closed;
  std::string atTarget;
  tcp::socket client = open([&](tcp::socket& s) {
    closed.get_future().wait();
    atTarget = readToEnd(s);
  });
  std::thread writer([&] {
    error_code ec;
    asio::write(client, asio::buffer(pattern(32 << 20, 4)), ec);
  });
  for (int i = 0; i < 2000 && uplink() < (1 << 20); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(uplink(), 1 << 20) << "the relay carried too little before closing";
  instance_->close();
  closed.set_value();
  writer.join();
  EXPECT_EQ(readToEnd(client), "");
  target_.join();
  EXPECT_EQ(int64_t(atTarget.size()), uplink());
}

}  // namespace
}  // namespace quillnet::engine
