/*
 * Runs DnsRouter against small DNS servers on loopback. Each server has its own io_context and
 * thread, so it can answer while the test thread is busy running the router. The fixture builds a
 * router from a JSON document, drives its coroutines on ctx_.io until they finish, and hands it a
 * clock that reads now_, so tests move cache time by hand. Query and connection counters on the
 * servers show whether an answer came over the network or from the router itself.
 */
#include "engine/dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/dns_message.h"
#include "engine/outbounds.h"
#include "engine/test_support.h"

namespace quillnet::engine {
namespace {

// A reply to `query` with one A record.
std::vector<uint8_t> answer(const std::vector<uint8_t>& query, std::array<uint8_t, 4> address,
                            uint32_t ttl) {
  // Keeps the query's ID and question. The query must hold a full header, which both servers check
  // before calling, and end with its question, because the record is appended there.
  std::vector<uint8_t> out = query;
  out[2] |= 0x80;
  // Replaces the whole byte: recursion available, rcode 0.
  out[3] = 0x80;
  out[7] = 1;
  out.insert(out.end(), {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, uint8_t(ttl >> 24), uint8_t(ttl >> 16),
                         uint8_t(ttl >> 8), uint8_t(ttl), 0x00, 0x04});
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

// Plain DNS on 127.0.0.1 that answers every A query with 198.51.100.<n> (n = queries so far).
class UdpDnsServer {
 public:
  // Port 0 lets the system pick a free port, which address() then reports. The thread starts in
  // the body, once the members it uses exist.
  UdpDnsServer() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The receive loop may be waiting, so run() has to be stopped before the join can return. The
  // join must come before the members go, since the thread still uses the socket and io_context.
  ~UdpDnsServer() {
    io_.stop();
    thread_.join();
  }
  std::string address() const {
    return fmt::format("udp://127.0.0.1:{}", socket_.local_endpoint().port());
  }
  int queries() const { return queries_; }

 private:
  awaitable<void> serve() {
    std::array<uint8_t, 512> buffer;
    for (;;) {
      udp::endpoint peer;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), peer, kUseAwaitable);
      if (ec) co_return;
      // Too short for a header, and answer() writes up to index 7; dropped without being counted.
      if (n < 12) continue;
      std::vector<uint8_t> query(buffer.begin(), buffer.begin() + long(n));
      int count = ++queries_;
      auto reply = answer(query, {198, 51, 100, uint8_t(count)}, 60);
      co_await socket_.async_send_to(asio::buffer(reply), peer, kUseAwaitable);
    }
  }

  // Declared before the socket, which is constructed from it.
  asio::io_context io_;
  udp::socket socket_;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// DNS over HTTPS on 127.0.0.1 with the test CA's certificate; answers 203.0.113.9, or fails with
// HTTP 500 when `failing`.
class DohServer {
 public:
  explicit DohServer(bool failing = false)
      : failing_(failing),
        tls_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Certificate and key are set before the accept loop starts. The fixture's client context
    // loads testCa's caFile, so it can verify this server.
    const auto& ca = testing::testCa();
    tls_.use_certificate_chain_file(ca.certFile);
    tls_.use_private_key_file(ca.keyFile, asio::ssl::context::pem);
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DohServer() {
    io_.stop();
    thread_.join();
  }
  std::string address() const {
    return fmt::format("https://127.0.0.1:{}/dns-query", acceptor_.local_endpoint().port());
  }
  int connections() const { return connections_; }
  int queries() const { return queries_; }

 private:
  awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseAwaitable);
      if (ec) co_return;
      ++connections_;
      // Each connection gets its own coroutine, so one that stays open does not hold up the next
      // accept.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseAwaitable);
    if (hec) co_return;
    std::string buffer;
    for (;;) {
      // `head` counts the bytes up to and including the blank line, but the buffer may already
      // hold some of the body.
      auto [ec, head] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer),
                                                        "\r\n\r\n", kUseAwaitable);
      if (ec) co_return;
      auto at = buffer.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul stops at the line end. Without the
      // header the length is 0, which leads to the 500 reply below.
      size_t length = at == std::string::npos ? 0 : std::stoul(buffer.substr(at + 16));
      // Reads just what is missing: with a 120-byte head, a 30-byte body and 130 bytes buffered,
      // 20 more.
      if (buffer.size() < head + length) {
        auto [rec, n] = co_await asio::async_read(
            stream, asio::dynamic_buffer(buffer),
            asio::transfer_exactly(head + length - buffer.size()), kUseAwaitable);
        if (rec) co_return;
      }
      std::vector<uint8_t> query(buffer.begin() + long(head), buffer.begin() + long(head + length));
      buffer.erase(0, head + length);
      ++queries_;
      std::string response;
      // Bytes left over mean that the client sent more before getting this reply; that counts as a
      // failure too.
      if (failing_ || !buffer.empty() || query.size() < 12) {
        response = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
      } else {
        auto reply = answer(query, {203, 0, 113, 9}, 300);
        response = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: "
            "{}\r\n\r\n",
            reply.size());
        // Appended by range because the DNS message contains zero bytes.
        response.append(reply.begin(), reply.end());
      }
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(response), kUseAwaitable);
      if (wec) co_return;
    }
  }

  bool failing_;
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::atomic<int> connections_{0}, queries_{0};
  std::thread thread_;
};

class DnsRouterTest : public ::testing::Test {
 protected:
  // direct_ is built on ctx_, so ctx_ has to be declared first.
  DnsRouterTest() : direct_(ctx_) {
    ctx_.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx_.tls->load_verify_file(testing::testCa().caFile);
  }

  // Returns null after recording a failure, since EXPECT does not end the test; callers assert the
  // router before using it.
  std::unique_ptr<DnsRouter> make(const std::string& document) {
    auto options = readOptions(document);
    EXPECT_TRUE(options.ok()) << options.error().message();
    // "direct" is the one detour tag that resolves. The clock reads now_ on every call, so a test
    // can advance time after the router is built.
    auto router = DnsRouter::create(
        ctx_, options->dns,
        [this](const std::string& tag) -> Dialer* { return tag == "direct" ? &direct_ : nullptr; },
        direct_, [this] { return now_; });
    EXPECT_TRUE(router.ok()) << router.error().message();
    return router.ok() ? std::move(*router) : nullptr;
  }

  // Runs a task to its end on the test's thread and returns its result. The optional lets T do
  // without a default constructor. The task must finish by the time the context runs out of work,
  // because the result is then taken unconditionally.
  template <typename T>
  T run(awaitable<T> task) {
    std::optional<T> out;
    // The lambda captures nothing: parameters live in the coroutine frame, while captures would
    // die with the temporary lambda.
    asio::co_spawn(
        ctx_.io,
        [](awaitable<T> inner, std::optional<T>& result) -> awaitable<void> {
          result.emplace(co_await std::move(inner));
        }(std::move(task), out),
        asio::detached);
    // A context that has run out of work stays stopped; without the restart a second run() would
    // return at once and leave no result.
    ctx_.io.restart();
    ctx_.io.run();
    return std::move(*out);
  }

  // Asks an A question in wire format. An unreadable reply fails the test and yields a blank
  // Message, so the caller can go on.
  dns::Message ask(DnsRouter& router, const std::string& name, uint16_t id = 42) {
    auto reply = run(router.exchange(dns::buildQuery(id, name, dns::kTypeA)));
    auto message = dns::parse(reply);
    EXPECT_TRUE(message);
    return message ? *message : dns::Message{};
  }

  InstanceContext ctx_;
  SystemDialer direct_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(DnsRouterTest, RulesPickTheServerAndTheFirstIsTheDefault) {
  UdpDnsServer plain;
  // Doubled braces are fmt's escape for the JSON ones; the single pair takes the server's address.
  auto router = make(fmt::format(R"({{"dns": {{"servers": [
      {{"tag": "dns-block", "address": "rcode://success"}},
      {{"tag": "dns-direct", "address": "{}", "detour": "direct"}}],
    "rules": [{{"domain": ["proxy.example.test"], "server": "dns-direct"}}]}}}})",
                                 plain.address()));
  ASSERT_TRUE(router);
  auto blocked = ask(*router, "anything.test");
  EXPECT_EQ(blocked.rcode, dns::kRcodeSuccess);
  EXPECT_TRUE(blocked.answers.empty()) << "rcode://success answers with no records";
  EXPECT_EQ(plain.queries(), 0);

  // Mixed case has to match the lower-case rule. It is the first query to reach the UDP server,
  // hence the address ending in 1.
  auto direct = ask(*router, "Proxy.Example.TEST", 99);
  EXPECT_EQ(direct.id, 99);
  ASSERT_EQ(direct.answers.size(), 1u);
  EXPECT_EQ(direct.answers[0].data, (std::vector<uint8_t>{198, 51, 100, 1}));
  EXPECT_EQ(router->serverFor("other.test"), "dns-block");
}

TEST_F(DnsRouterTest, AnswersAreCachedForTheirTtl) {
  UdpDnsServer plain;
  auto router = make(fmt::format(R"({{"dns": {{"servers": [{{"tag": "p", "address": "{}"}}]}}}})",
                                 plain.address()));
  ASSERT_TRUE(router);
  auto first = ask(*router, "cached.test", 1);
  ASSERT_EQ(first.answers.size(), 1u);
  // The server's TTL is 60 seconds, so 60 - 20 = 40 are left.
  now_ += std::chrono::seconds(20);
  auto second = ask(*router, "cached.test", 2);
  EXPECT_EQ(plain.queries(), 1) << "served from the cache";
  EXPECT_EQ(second.id, 2);
  ASSERT_EQ(second.answers.size(), 1u);
  EXPECT_EQ(second.answers[0].ttl, 40u) << "the TTL counts down in the cache";
  EXPECT_EQ(second.answers[0].data, first.answers[0].data);
  // 61 seconds after the first answer, just past its TTL.
  now_ += std::chrono::seconds(41);
  auto third = ask(*router, "cached.test", 3);
  EXPECT_EQ(plain.queries(), 2) << "expired after the TTL";
  EXPECT_EQ(third.answers[0].data, (std::vector<uint8_t>{198, 51, 100, 2}));
}

TEST_F(DnsRouterTest, DnsOverHttpsThroughTheDetour) {
  DohServer doh;
  auto router = make(fmt::format(
      R"({{"dns": {{"servers": [{{"tag": "dns-cfg-doh-x", "address": "{}", "detour": "direct"}}]}}}})",
      doh.address()));
  ASSERT_TRUE(router);
  auto addresses = run(router->lookup("doh.test"));
  ASSERT_TRUE(addresses.ok()) << addresses.error().message();
  ASSERT_FALSE(addresses->empty());
  EXPECT_EQ(addresses->front().to_string(), "203.0.113.9");
  // A different name, so the cache cannot answer. The lookup found an IPv4 address and needed no
  // AAAA query, which makes two queries in all.
  auto again = ask(*router, "second.test");
  EXPECT_EQ(again.answers.size(), 1u);
  EXPECT_EQ(doh.queries(), 2);
  EXPECT_EQ(doh.connections(), 1) << "the connection is kept between queries";
}

TEST_F(DnsRouterTest, FailuresAnswerServerFailure) {
  DohServer failing(true);
  // Server "b" has an address that create() accepts, so its failure shows only when a name is sent
  // to it.
  auto router = make(fmt::format(R"({{"dns": {{"servers": [
      {{"tag": "a", "address": "{}"}},
      {{"tag": "b", "address": "tls://127.0.0.1"}}],
    "rules": [{{"domain_suffix": ["tls.test"], "server": "b"}}]}}}})",
                                 failing.address()));
  ASSERT_TRUE(router);
  EXPECT_EQ(ask(*router, "x.test").rcode, dns::kRcodeServerFailure);
  EXPECT_EQ(ask(*router, "a.tls.test").rcode, dns::kRcodeServerFailure);
  // exchange() gives just an rcode, while lookup() passes on the reason, prefixed with the host
  // name.
  auto failed = run(router->lookup("x.test"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "lookup x.test: http status: HTTP/1.1 500 Internal Server Error");
  // A query with two questions is a format error; bytes that are no message get no answer.
  auto two = dns::buildQuery(5, "a.test", dns::kTypeA);
  // The count becomes 2 and the second question is added without its 12-byte header, so the
  // message still parses and is refused for its question count.
  two[5] = 2;
  auto q2 = dns::buildQuery(5, "b.test", dns::kTypeA);
  two.insert(two.end(), q2.begin() + 12, q2.end());
  EXPECT_EQ(dns::parse(run(router->exchange(two)))->rcode, dns::kRcodeFormatError);
  EXPECT_TRUE(run(router->exchange({1, 2, 3})).empty());
}

TEST_F(DnsRouterTest, WithoutIpv6AaaaQuestionsGetNoRecords) {
  UdpDnsServer plain;
  auto router = make(fmt::format(R"({{"dns": {{"servers": [{{"tag": "p", "address": "{}"}}]}}}})",
                                 plain.address()));
  ASSERT_TRUE(router);
  // Set after the router is built, so the flag has to take effect on a router already in use.
  ctx_.withoutIpv6 = true;
  auto aaaa = dns::parse(run(router->exchange(dns::buildQuery(7, "v6.test", dns::kTypeAaaa))));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->id, 7);
  EXPECT_EQ(aaaa->rcode, dns::kRcodeSuccess);
  EXPECT_TRUE(aaaa->answers.empty());
  EXPECT_EQ(plain.queries(), 0) << "answered without asking";
  EXPECT_EQ(ask(*router, "v6.test").answers.size(), 1u) << "A questions go on as before";
}

TEST_F(DnsRouterTest, RefusesUnusableServers) {
  auto options =
      readOptions(R"({"dns": {"servers": [{"tag": "x", "address": "dns.example.test"}]}})");
  ASSERT_TRUE(options.ok());
  // With no scheme the address is taken as plain DNS, which needs an IP address; create() itself
  // reports this, before a query is sent.
  auto router = DnsRouter::create(
      ctx_, options->dns, [](const std::string&) -> Dialer* { return nullptr; }, direct_);
  ASSERT_FALSE(router.ok());
  EXPECT_EQ(router.error().message(),
            "dns server x: plain dns server must be an ip address: dns.example.test");
}

}  // namespace
}  // namespace quillnet::engine
