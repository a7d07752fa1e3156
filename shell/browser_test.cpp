/*
 * Runs a BrowserServer on a free local port and talks to it with Boost.Beast clients, so the page,
 * the handshake and the messages are tested from outside. The fixture binds two small methods
 * before it starts the server, then lends the tests helpers for an HTTP request, a WebSocket
 * handshake and a message with its reply. The client calls block, so the tests run straight
 * through and never run the io_context.
 */
#include "shell/browser.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

namespace quillnet::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

const AssetFile kFiles[] = {
    {"assets/app.js", "console.log(1)"},
    {"index.html", "<title>Quillnet</title>"},
};
// The 2 is the number of entries in kFiles and has to change with it.
const AssetTree kTree{kFiles, 2};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.bindFn("Data", "GetServers", std::function<Result<std::vector<std::string>>()>([] {
                      return Result<std::vector<std::string>>(std::vector<std::string>{});
                    }));
    // Counts the call before failing, so a test can tell a method that ran and returned an error
    // from one that was never reached.
    registry.bindFn("Data", "Update", std::function<Result<int>()>([&]() -> Result<int> {
                      ++updates;
                      return Error("busy");
                    }));
    auto started = BrowserServer::start(kTree, registry, hub, LogLevel::Error);
    ASSERT_TRUE(started.ok()) << started.error().message();
    server = std::move(*started);
  }

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", server->port()); }

  // Opens a socket with the given target and Origin (none when empty); returns the HTTP status
  // of a refused handshake, or 101 and leaves `ws` open.
  int open(websocket::stream<tcp::socket>& ws, const std::string& target,
           const std::string& originHeader, std::string* body = nullptr) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // Has to be set before the handshake, since it edits the upgrade request. The stream keeps the
    // decorator after this function returns, hence the copy of `originHeader`.
    ws.set_option(websocket::stream_base::decorator([originHeader](websocket::request_type& r) {
      if (!originHeader.empty()) r.set(http::field::origin, originHeader);
    }));
    websocket::response_type response;
    beast::error_code ec;
    // A refusal sets `ec` instead of throwing, and the status and body are then read from
    // `response`.
    ws.handshake(response, fmt::format("127.0.0.1:{}", server->port()), target, ec);
    if (body) *body = response.body();
    return static_cast<int>(response.result_int());
  }

  // Returns the next message to arrive, whatever it is, so no event may be waiting on the socket
  // when this is called.
  std::string roundTrip(websocket::stream<tcp::socket>& ws, const std::string& message) {
    ws.write(asio::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  // Sends no token: the page is served without one, only the socket asks for it.
  http::response<http::string_body> get(const std::string& target) {
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(false);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }

  asio::io_context ioc;
  Registry registry;
  EventHub hub;
  // Atomic because the method runs on the server's side while the test thread reads the count.
  std::atomic<int> updates{0};
  // Declared last so that it is destroyed first: the server refers to `registry` and `hub`, and a
  // bound method to `updates`.
  std::unique_ptr<BrowserServer> server;
};

TEST_F(BrowserTest, ServesThePageWithHistoryFallback) {
  auto page = get("/");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page.body(), "<title>Quillnet</title>");
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  // "/settings" is not an asset, so the page itself is answered; the missing script below gets a
  // 404 instead.
  EXPECT_EQ(get("/settings?x=1").body(), "<title>Quillnet</title>");
  EXPECT_EQ(get("/assets/app.js").body(), "console.log(1)");
  EXPECT_EQ(get("/assets/gone.js").result_int(), 404);
  EXPECT_EQ(server->url(),
            fmt::format("http://127.0.0.1:{}/?token={}", server->port(), server->token()));
  EXPECT_EQ(server->token().size(), 48u);
}

TEST_F(BrowserTest, RefusesWrongTokenAndForeignOrigin) {
  const std::string good = "/ws?token=" + server->token();
  struct Case {
    std::string target;
    std::string origin;
    std::string body;
  };
  // Each case spoils one thing. The first four send the right origin with a token that is wrong,
  // one character short, absent or empty; the last four send the right token with another host,
  // the next port, the text "null" or no Origin at all.
  const Case cases[] = {
      {"/ws?token=" + std::string(server->token().size(), '0'), origin(), "wrong token"},
      {"/ws?token=" + server->token().substr(1), origin(), "wrong token"},
      {"/ws", origin(), "wrong token"},
      {"/ws?token=", origin(), "wrong token"},
      {good, "http://evil.test", "foreign origin"},
      {good, fmt::format("http://127.0.0.1:{}", server->port() + 1), "foreign origin"},
      {good, "null", "foreign origin"},
      {good, "", "foreign origin"},
  };
  for (const Case& c : cases) {
    // A new stream for each case, as a refused handshake leaves the old one without a session.
    websocket::stream<tcp::socket> ws(ioc);
    std::string body;
    EXPECT_EQ(open(ws, c.target, c.origin, &body), 403) << c.target << " " << c.origin;
    EXPECT_EQ(body, c.body) << c.target << " " << c.origin;
  }
  EXPECT_EQ(updates, 0);
}

TEST_F(BrowserTest, CallsAndEventsRoundTripOverTheSocket) {
  websocket::stream<tcp::socket> ws(ioc);
  ASSERT_EQ(open(ws, "/ws?token=" + server->token(), origin()), 101);

  EXPECT_EQ(roundTrip(ws, R"({"id":1,"object":"Data","method":"GetServers","args":[]})"),
            R"({"id":1,"result":[]})");
  // The replies are compared as text, so key order counts: names are sorted, which puts "error"
  // before "id" but "id" before "result".
  EXPECT_EQ(roundTrip(ws, R"({"id":2,"object":"Data","method":"Update","args":[]})"),
            R"({"error":"busy","id":2})");
  // The name is looked up before the arguments are seen, so the two given here play no part in the
  // refusal.
  EXPECT_EQ(roundTrip(ws, R"({"id":3,"object":"Data","method":"Login","args":["u","p"]})"),
            R"({"error":"no bound method Data.Login","id":3})");
  EXPECT_EQ(updates, 1);

  // Emits from a second thread, as the application may. No call is outstanding, so the next
  // message read is the event, which carries no id.
  std::thread([&] { hub.emit("smartServerId", "s7"); }).join();
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"event":"smartServerId","payload":"s7"})");

  // The localhost name of the same server is its own origin too.
  websocket::stream<tcp::socket> other(ioc);
  // Only the Origin says localhost; the connection still goes to 127.0.0.1. The first socket is
  // still open, so this also shows two clients connected at once.
  EXPECT_EQ(open(other, "/ws?token=" + server->token(),
                 fmt::format("http://localhost:{}", server->port())),
            101);
}

}  // namespace
}  // namespace quillnet::shell
