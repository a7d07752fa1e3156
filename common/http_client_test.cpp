/*
 * Exercises query escaping and send() over loopback. For the stall cases a small server takes one
 * connection on its own thread and runs a handler that stays silent or answers in pieces, while
 * send() blocks on the test's thread. The server already listens when its URL is built, and its
 * destructor waits for the handler, so one case is over before the next starts.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <thread>

namespace quillnet::http {
namespace {

TEST(QueryEscapeTest, EscapesEverythingButUnreservedBytes) {
  struct Case {
    std::string_view in, out;
  };
  // Escaping goes byte by byte, so the invalid UTF-8 byte 0xFF simply becomes %FF. A literal plus
  // must become %2B because a bare one stands for a space.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a+b/c=", "a%2Bb%2Fc%3D"},
      {"two words", "two+words"},
      {"\xff\n", "%FF%0A"},
  };
  for (const Case& c : cases) EXPECT_EQ(queryEscape(c.in), c.out) << c.in;
}

TEST(SendTest, ConnectionRefusedIsAnError) {
  // Port 1 on loopback has no listener here.
  Result<Response> r = send({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback server for one connection, which `serve` handles on the server's own thread.
class OneConnectionServer {
 public:
  // Port 0 lets the system pick a free port, which is read back from the bound acceptor for url().
  explicit OneConnectionServer(std::function<void(tcp::socket&)> serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        port_(acceptor_.local_endpoint().port()) {
    // The accept must be pending before the thread starts, since io_.run() returns as soon as it
    // has no work left.
    acceptor_.async_accept(
        [serve = std::move(serve)](boost::system::error_code ec, tcp::socket socket) {
          if (!ec) serve(socket);
        });
    thread_ = std::thread([this] { io_.run(); });
  }
  // The close is posted so that the acceptor is touched on the server's thread only; a pending
  // accept then ends with an error and skips `serve`.
  ~OneConnectionServer() {
    // Stops waiting when no client came; after a connection it runs once `serve` returned.
    asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }
  std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_;
  std::thread thread_;
};

void readRequest(tcp::socket& socket) {
  char buffer[4096];
  boost::system::error_code ignored;
  socket.read_some(asio::buffer(buffer), ignored);
}

void sendAll(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ignored;
  asio::write(socket, asio::buffer(bytes), ignored);
}

TEST(SendTest, StalledTransfersFailButMovingOnesDoNot) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* scheme;
    std::function<void(tcp::socket&)> serve;
    const char* error;  // nullptr: the reply arrives
  };
  const Case cases[] = {
      // The TLS handshake never gets an answer.
      {"silent during the handshake", "https",
       [](tcp::socket&) { std::this_thread::sleep_for(3s); }, "no data moved for 1 s"},
      {"silent after the request", "http",
       [](tcp::socket& socket) {
         readRequest(socket);
         // Far longer than the 1 s limit, which is checked only about once a second, so the client
         // gives up before the socket closes.
         std::this_thread::sleep_for(3s);
       },
       "no data moved for 1 s"},
      // Longer in all than the limit, but never a second without a byte.
      {"trickling reply", "http",
       [](tcp::socket& socket) {
         readRequest(socket);
         sendAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
         // Five pauses of 500 ms make 2.5 s in all, yet each is only half the limit.
         for (char c : std::string("hello")) {
           std::this_thread::sleep_for(500ms);
           sendAll(socket, std::string_view(&c, 1));
         }
       },
       nullptr},
  };
  for (const Case& c : cases) {
    OneConnectionServer server(c.serve);
    Result<Response> r =
        send({.method = "POST", .url = server.url(c.scheme), .body = "data=x", .stallLimit = 1s});
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->body, "hello") << c.name;
    }
  }
}

}  // namespace
}  // namespace quillnet::http
