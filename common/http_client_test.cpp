#include "common/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quillnet::http {
namespace {

TEST(QueryEscapeTest, EscapesEverythingButUnreservedBytes) {
  struct Case {
    std::string_view in, out;
  };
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

// A loopback server for one connection, which `serve` handles on its own thread.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(int)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  ~OneConnectionServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void readRequest(int fd) {
  char buffer[4096];
  ::recv(fd, buffer, sizeof buffer, 0);
}

TEST(SendTest, StalledTransfersFailButMovingOnesDoNot) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* scheme;
    std::function<void(int)> serve;
    const char* error;  // nullptr: the reply arrives
  };
  const Case cases[] = {
      // The TLS handshake never gets an answer.
      {"silent during the handshake", "https", [](int) { std::this_thread::sleep_for(3s); },
       "no data moved for 1 s"},
      {"silent after the request", "http",
       [](int fd) {
         readRequest(fd);
         std::this_thread::sleep_for(3s);
       },
       "no data moved for 1 s"},
      // Longer in all than the limit, but never a second without a byte.
      {"trickling reply", "http",
       [](int fd) {
         readRequest(fd);
         std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";
         ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
         for (char c : std::string("hello")) {
           std::this_thread::sleep_for(500ms);
           ::send(fd, &c, 1, MSG_NOSIGNAL);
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
