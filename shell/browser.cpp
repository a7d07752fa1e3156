/*
 * Serves the page over HTTP on the loopback address and carries calls and events over WebSockets.
 * BrowserServer::start has Impl bind, attach to the event hub and start one io thread; serveHttp
 * then answers asset requests or hands the socket of an accepted upgrade to a Session. A Session
 * passes each message to the Dispatcher, whose threads post replies back, and hub events reach the
 * sessions through broadcast. Sessions and their outboxes belong to the io thread, so other
 * threads reach them by posting to it.
 */
#include "shell/browser.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <deque>
#include <set>
#include <thread>

#include "common/descriptors.h"
#include "common/log.h"

namespace quillnet::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Gives 48 hex digits for 24 bytes (0xa7 becomes "a7"), which need no escaping in a URL, or an
// empty string when RAND_bytes fails; listen reports that as an error.
std::string randomToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// The value of `name` in the query of a request target, percent escapes left as they are.
std::string queryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  // Takes the first match: "/ws?a=1&token=ab" gives "ab" for "token". A name without "=" is passed
  // over, and an absent one gives an empty string.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both; its
// time does not depend on where they differ. Empty values are refused, so a missing token cannot
// match.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

class BrowserServer::Impl {
 public:
  Impl(const AssetTree& assets, const Registry& registry, EventHub& hub, LogLevel logLevel)
      : assets_(assets), hub_(hub), logLevel_(logLevel), dispatcher_(registry, logLevel) {}

  Status listen(std::uint16_t port) {
    token_ = randomToken();
    if (token_.empty()) return Error("browser transport: no random token");
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errorf("browser transport: listen: {}", ec.message());
    // Read back from the socket because port 0 lets the system choose, and the origins need the
    // real number.
    port_ = acceptor_.local_endpoint().port();
    origins_ = {fmt::format("http://127.0.0.1:{}", port_),
                fmt::format("http://localhost:{}", port_)};
    events_ = hub_.attach([this](const std::string& message) { broadcast(message); });
    // An accept must be pending before the thread calls run, which returns at once when there is
    // no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  // Takes effect once, so the destructor may follow an explicit stop. It joins the io thread and
  // waits for running calls, so it must be called from neither.
  void stop() {
    if (stopped_.exchange(true)) return;
    hub_.detach(events_);
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      for (const auto& s : sessions_) s->close();
    });
    // Give sessions a moment to close cleanly, then stop the loop regardless.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    // Calls may outlast the loop; a reply sent now is posted to a stopped io_context and stays
    // unsent.
    dispatcher_.wait();
    sessions_.clear();
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  // One WebSocket connection. Lives on the io thread; replies from call threads are posted there.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(Impl& owner, tcp::socket socket) : owner_(owner), ws_(std::move(socket)) {}

    void accept(http::request<http::string_body> request) {
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      // serveHttp has already read the upgrade request off the socket, so it is passed in. The
      // session joins sessions_ only after the handshake; if that fails, the handler held the last
      // reference and the session ends.
      ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->owner_.sessions_.insert(self);
        self->read();
      });
    }

    // Queues a text frame; safe from any thread.
    void send(std::string message) {
      asio::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
        self->outbox_.push_back(std::move(m));
        // The front entry is the one being written. Beast allows one write at a time, so only a
        // message that finds the outbox empty starts one; the handler in write sends the rest in
        // order.
        if (self->outbox_.size() == 1) self->write();
      });
    }

    void close() {
      ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](auto) {});
    }

   private:
    void read() {
      ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
          self->owner_.sessions_.erase(self);
          return;
        }
        std::string text = beast::buffers_to_string(self->buffer_.data());
        // Emptied before the next read, which would otherwise append to the old message.
        self->buffer_.consume(self->buffer_.size());
        // Weak, so a running call does not keep a closed connection alive; its reply is then
        // dropped.
        std::weak_ptr<Session> weak = self;
        self->owner_.dispatcher_.dispatch(text, [weak](std::string reply) {
          if (auto s = weak.lock()) s->send(std::move(reply));
        });
        // Does not wait for the call just dispatched, so calls overlap and replies may come back
        // in another order, told apart by id.
        self->read();
      });
    }

    void write() {
      ws_.text(true);
      // asio::buffer only points at the text, so the entry stays in the outbox until the handler
      // pops it. A deque's push_back leaves existing elements in place.
      ws_.async_write(asio::buffer(outbox_.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->outbox_.pop_front();
                        if (ec) {
                          self->outbox_.clear();
                          return;
                        }
                        if (!self->outbox_.empty()) self->write();
                      });
    }

    Impl& owner_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;  // io thread only
  };

  // Accepts until stop closes the listener; no failure ends it.
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // stop closes the acceptor, which completes the pending accept with an error and ends the
      // chain here.
      if (!acceptor_.is_open()) return;
      if (!ec) {
        asio::co_spawn(ioc_, serveHttp(std::move(socket)), asio::detached);
      } else if (acceptShouldPause(ec)) {
        acceptPause_.expires_after(kAcceptPause);
        acceptPause_.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      accept();
    });
  }

  void broadcast(const std::string& message) {
    // The message is copied, since the emitter's reference need not outlive this call.
    asio::post(ioc_, [this, message] {
      for (const auto& s : sessions_) s->send(message);
    });
  }

  // Why a WebSocket upgrade is refused, or empty when it may proceed.
  std::string refusal(const http::request<http::string_body>& request) const {
    std::string_view target = request.target();
    if (target.substr(0, target.find('?')) != "/ws") return "not found";
    if (!sameSecret(queryValue(target, "token"), token_)) return "wrong token";
    // Browsers send Origin with WebSocket handshakes, so a page from another site is turned away
    // even with the right token. A request without the header is refused too.
    auto origin = request.find(http::field::origin);
    if (origin == request.end() || !origins_.contains(std::string(origin->value()))) {
      return "foreign origin";
    }
    return {};
  }

  asio::awaitable<void> serveHttp(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      // One limit covers waiting for this request and writing its reply; each turn of the loop
      // restarts it.
      stream.expires_after(std::chrono::seconds(30));
      auto [ec, n] =
          co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (websocket::is_upgrade(request)) {
        std::string why = refusal(request);
        if (why.empty()) {
          // Lifts the HTTP limit before the socket changes hands; Session::accept sets the
          // WebSocket stream's own timeouts.
          stream.expires_never();
          auto session = std::make_shared<Session>(*this, stream.release_socket());
          session->accept(std::move(request));
          co_return;
        }
        shellLog(logLevel_, LogLevel::Error, fmt::format("refused a socket: {}", why));
        // The status hangs on the text from refusal, so the "not found" wording must match in both
        // places; other reasons give 403.
        auto status = why == "not found" ? http::status::not_found : http::status::forbidden;
        co_await reply(stream, request, status, why, "text/plain; charset=utf-8");
        co_return;
      }
      bool keep = request.keep_alive();
      if (request.method() != http::verb::get && request.method() != http::verb::head) {
        co_await reply(stream, request, http::status::method_not_allowed, "method not allowed",
                       "text/plain; charset=utf-8");
        co_return;
      }
      auto served = resolveAsset(assets_, request.target());
      if (!served) {
        if (!co_await reply(stream, request, http::status::not_found, "not found",
                            "text/plain; charset=utf-8")) {
          co_return;
        }
      } else if (!co_await reply(stream, request, http::status::ok, served->data, served->mime)) {
        co_return;
      }
      if (!keep) co_return;
    }
  }

  asio::awaitable<bool> reply(beast::tcp_stream& stream,
                              const http::request<http::string_body>& request, http::status status,
                              std::string_view body, std::string_view mime) {
    http::response<http::string_body> response(status, request.version());
    response.set(http::field::content_type, mime);
    response.set(http::field::cache_control, "no-cache");
    response.keep_alive(request.keep_alive());
    if (request.method() != http::verb::head) response.body() = std::string(body);
    // A HEAD reply has an empty body but the length a GET would carry, such as 9 for "not found".
    response.content_length(body.size());
    auto [ec, n] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  const AssetTree& assets_;
  EventHub& hub_;
  const LogLevel logLevel_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer acceptPause_{ioc_};
  // Declared after the io_context: destroyed first, so running calls can still post replies.
  Dispatcher dispatcher_;
  std::set<std::shared_ptr<Session>> sessions_;  // io thread only (and stop() after the join)
  // origins_, token_ and port_ are set by listen before the io thread starts and only read
  // afterwards, so they need no lock.
  std::set<std::string> origins_;
  std::string token_;
  std::uint16_t port_ = 0;
  int events_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

BrowserServer::BrowserServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserServer::~BrowserServer() { stop(); }

Result<std::unique_ptr<BrowserServer>> BrowserServer::start(const AssetTree& assets,
                                                            const Registry& registry, EventHub& hub,
                                                            LogLevel logLevel, std::uint16_t port) {
  auto impl = std::make_unique<Impl>(assets, registry, hub, logLevel);
  // The error returns in listen come before the hub attach and the thread start, so a failed Impl
  // can be dropped without stop.
  if (Status ok = impl->listen(port); !ok) return ok.error();
  return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

std::uint16_t BrowserServer::port() const { return impl_->port(); }
const std::string& BrowserServer::token() const { return impl_->token(); }
std::string BrowserServer::url() const {
  // resolveAsset cuts the query, so this address loads index.html; the token is compared only at
  // the "/ws" upgrade.
  return fmt::format("http://127.0.0.1:{}/?token={}", port(), token());
}
void BrowserServer::stop() { impl_->stop(); }

}  // namespace quillnet::shell
