// What the HTTP client follows and holds: real POSTs across redirects, a bound on redirects and
// on reply bodies, also from a peer that never stops sending.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"

namespace quillnet::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback HTTP peer: each connection reads one request and hands it, with the socket, to
// `answer`. Requests seen are kept in order.
class Peer {
 public:
  using Answer = std::function<void(tcp::socket&, const std::string& request)>;

  explicit Peer(Answer answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || done_) return;
        std::string request = readRequest(socket);
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        answer_(socket, request);
      }
    });
  }
  ~Peer() {
    done_ = true;
    // Wakes the accept with one last connection.
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static std::string readRequest(tcp::socket& socket) {
    std::string data;
    boost::system::error_code ec;
    std::size_t head = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", ec);
    if (ec) return data;
    std::size_t length = 0;
    if (auto at = data.find("Content-Length: "); at != std::string::npos && at < head) {
      length = std::stoul(data.substr(at + 16));
    }
    while (data.size() < head + length) {
      char buffer[4096];
      std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      data.append(buffer, n);
    }
    return data;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Answer answer_;
  std::atomic<bool> done_{false};
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  std::thread thread_;
};

void send(tcp::socket& socket, const std::string& bytes) {
  boost::system::error_code ignored;
  asio::write(socket, asio::buffer(bytes), ignored);
}

std::string redirect(int code, const std::string& to) {
  return "HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + to +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// 307 and 308 keep the method and the body; 301 to 303 go on as a GET. A request never goes out
// again as "POST" without its body.
TEST(HttpLimitsTest, PostsStayRealPostsAcrossRedirects) {
  struct Case {
    int code;
    std::string second;  // start of the request after the redirect
    bool body;
  };
  const Case cases[] = {{302, "GET /next ", false},
                        {303, "GET /next ", false},
                        {307, "POST /next ", true},
                        {308, "POST /next ", true}};
  for (const Case& c : cases) {
    Peer peer([&](tcp::socket& socket, const std::string& request) {
      send(socket, request.rfind("POST /first ", 0) == 0 ? redirect(c.code, "/next") : kOk);
    });
    auto reply = http::send({.method = "POST", .url = peer.url("/first"), .body = "data=abc"});
    ASSERT_TRUE(reply.ok()) << c.code << ": " << reply.error().message();
    EXPECT_EQ(reply->body, "ok");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u) << c.code;
    EXPECT_EQ(requests[1].rfind(c.second, 0), 0u) << c.code << ": " << requests[1];
    bool hasBody =
        requests[1].size() >= 8 && requests[1].substr(requests[1].size() - 8) == "data=abc";
    EXPECT_EQ(hasBody, c.body) << c.code << ": " << requests[1];
  }
}

TEST(HttpLimitsTest, RedirectsAreBounded) {
  Peer peer([](tcp::socket& socket, const std::string&) { send(socket, redirect(302, "/again")); });
  auto endless = http::send({.url = peer.url()});
  ASSERT_FALSE(endless.ok());
  EXPECT_NE(endless.error().message().find("redirects"), std::string::npos)
      << endless.error().message();
  EXPECT_EQ(peer.requests().size(), static_cast<size_t>(kMaxRedirects) + 1);

  // None followed: the redirect itself is the reply.
  auto none = http::send({.url = peer.url(), .maxRedirects = 0});
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->status, 302);
}

TEST(HttpLimitsTest, RepliesBeyondTheBodyBoundFail) {
  const std::string chunk(64 << 10, 'x');
  struct Case {
    const char* name;
    Peer::Answer answer;
  };
  const Case cases[] = {
      {"announced too long",
       [](tcp::socket& socket, const std::string&) {
         send(socket, "HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\nxx");
       }},
      // No length and no end: without the bound this would grow for ever.
      {"never ends",
       [&](tcp::socket& socket, const std::string&) {
         send(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         boost::system::error_code ec;
         while (!ec) asio::write(socket, asio::buffer(chunk), ec);
       }},
  };
  for (const Case& c : cases) {
    Peer peer(c.answer);
    auto reply = http::send({.url = peer.url(), .maxBodyBytes = 1 << 20});
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.error().message(), "reply body larger than 1048576 bytes") << c.name;
  }
  // At the bound it still arrives.
  Peer exact([](tcp::socket& socket, const std::string&) { send(socket, kOk); });
  auto reply = http::send({.url = exact.url(), .maxBodyBytes = 2});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, "ok");
}

}  // namespace
}  // namespace quillnet::http
