/*
 * Answers DNS queries for an instance by choosing a server per name and caching the replies.
 * DnsRouter::create turns each configured address into a transport bound to a dialer. Raw queries
 * enter through exchange, which always hands back bytes for a parsable query, and host names
 * through lookup, which collects addresses; both go through resolve. That checks the cache, picks
 * the server by rule, runs its transport and stores what may be kept. The contexts and dialers are
 * held by reference and must outlive the router. Transports can be rebuilt over another dialer for
 * a single lookup.
 */
#include "engine/dns.h"

#include <fmt/format.h>

#include <charconv>

#include "engine/dns_message.h"

namespace quillnet::engine {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr size_t kCacheLimit = 4096;
constexpr size_t kIdleConnectionLimit = 4;

// Replies locally with a fixed code and no answers, so the dialer given to through() plays no
// part.
class RcodeTransport final : public DnsTransport {
 public:
  explicit RcodeTransport(int rcode) : rcode_(rcode) {}
  awaitable<Result<std::vector<uint8_t>>> exchange(std::vector<uint8_t> query) override {
    auto message = dns::parse(query);
    if (!message) co_return Error("malformed query");
    co_return dns::buildEmptyReply(*message, rcode_);
  }
  std::unique_ptr<DnsTransport> through(Dialer&) const override {
    return std::make_unique<RcodeTransport>(rcode_);
  }

 private:
  int rcode_;
};

// Stands in for an address with an unknown scheme: building the router succeeds, and the error
// appears when a query is sent to this server.
class UnsupportedTransport final : public DnsTransport {
 public:
  explicit UnsupportedTransport(std::string reason) : reason_(std::move(reason)) {}
  awaitable<Result<std::vector<uint8_t>>> exchange(std::vector<uint8_t>) override {
    co_return Error(reason_);
  }
  std::unique_ptr<DnsTransport> through(Dialer&) const override {
    return std::make_unique<UnsupportedTransport>(reason_);
  }

 private:
  std::string reason_;
};

class UdpTransport final : public DnsTransport {
 public:
  UdpTransport(Dialer& dialer, Destination server) : dialer_(dialer), server_(std::move(server)) {}
  std::unique_ptr<DnsTransport> through(Dialer& dialer) const override {
    return std::make_unique<UdpTransport>(dialer, server_);
  }

  awaitable<Result<std::vector<uint8_t>>> exchange(std::vector<uint8_t> query) override {
    auto executor = co_await asio::this_coro::executor;
    Error last("no reply");
    // UDP loses packets; a second try covers one loss within the overall limit.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Dividing whole seconds drops the fraction: 5 s / 2 is 2 s, so two attempts take about 4 s
      // at most. The operator || cancels whichever side is still running, so a timeout also ends
      // the pending receive.
      asio::steady_timer deadline(executor, kExchangeTimeout / 2);
      auto outcome = co_await (once(query) || deadline.async_wait(kUseAwaitable));
      if (outcome.index() == 1) {
        last = Error("timed out");
        // An attempt that fails with an error moves on to the second one too, without waiting for
        // the deadline; the latest error is what the caller gets.
        continue;
      }
      auto& reply = std::get<0>(outcome);
      if (reply.ok()) co_return std::move(*reply);
      last = reply.error();
    }
    co_return last;
  }

 private:
  // Opens a socket of its own for each attempt, so a late reply to the first one is not seen by
  // the second. The query is taken by reference and lives in the frame of exchange, which waits
  // for this coroutine.
  awaitable<Result<std::vector<uint8_t>>> once(const std::vector<uint8_t>& query) {
    auto conn = co_await dialer_.listenPacket(server_);
    if (!conn.ok()) co_return conn.error();
    PacketConn& c = **conn;
    auto sent = co_await c.sendTo(asio::buffer(query), server_);
    if (!sent.ok()) co_return sent.error();
    // Large enough for the biggest UDP datagram. It keeps its full size while unrelated datagrams
    // are skipped and shrinks just before it is returned.
    std::vector<uint8_t> reply(65535);
    for (;;) {
      Destination from;
      auto n = co_await c.receiveFrom(asio::buffer(reply), from);
      if (!n.ok()) co_return n.error();
      // Only a reply to this query; anything else on the socket is ignored.
      if (*n >= 12 && reply[0] == query[0] && reply[1] == query[1]) {
        reply.resize(*n);
        c.close();
        co_return reply;
      }
    }
  }

  Dialer& dialer_;
  Destination server_;
};

// DNS over HTTPS (RFC 8484, POST), keeping a few connections open between queries.
class HttpsTransport final : public DnsTransport {
 public:
  HttpsTransport(InstanceContext& ctx, Dialer& dialer, ProbeTarget target)
      : ctx_(ctx), dialer_(dialer), target_(std::move(target)) {}
  std::unique_ptr<DnsTransport> through(Dialer& dialer) const override {
    return std::make_unique<HttpsTransport>(ctx_, dialer, target_);
  }

  awaitable<Result<std::vector<uint8_t>>> exchange(std::vector<uint8_t> query) override {
    auto executor = co_await asio::this_coro::executor;
    // One limit covers connecting, the handshake and a possible retry together, not each of them.
    asio::steady_timer deadline(executor, kExchangeTimeout);
    auto outcome = co_await (withRetry(query) || deadline.async_wait(kUseAwaitable));
    if (outcome.index() == 1) co_return Error("timed out");
    co_return std::move(std::get<0>(outcome));
  }

 private:
  // The TLS stream refers to *raw, so raw is declared first and destroyed last. Moving a Conn's
  // pointer around does not disturb that reference.
  struct Conn {
    StreamPtr raw;
    std::unique_ptr<asio::ssl::stream<Stream&>> tls;
    std::string buffer;
  };

  awaitable<Result<std::vector<uint8_t>>> withRetry(const std::vector<uint8_t>& query) {
    // A kept connection may have been closed by the server meanwhile: one retry on a fresh one.
    bool reused = !idle_.empty();
    auto first = co_await attempt(query);
    // A failure on a new connection is final, since repeating it would not cure a stale
    // connection. The flag is read before the attempt because attempt takes the connection out of
    // idle_.
    if (first.ok() || !reused) co_return first;
    co_return co_await attempt(query);
  }

  awaitable<Result<std::unique_ptr<Conn>>> connect() {
    const Destination to{target_.host, target_.port};
    auto raw = co_await dialer_.dialTcp(to);
    if (!raw.ok()) co_return raw.error();
    if (!ctx_.tls) co_return Error("tls is not available");
    auto conn = std::make_unique<Conn>();
    conn->raw = std::move(*raw);
    conn->tls = std::make_unique<asio::ssl::stream<Stream&>>(*conn->raw, *ctx_.tls);
    error_code ec;
    // Verification must be set up before the handshake: the certificate chain is checked and the
    // certificate has to match target_.host, otherwise the handshake fails.
    conn->tls->set_verify_mode(asio::ssl::verify_peer, ec);
    conn->tls->set_verify_callback(asio::ssl::host_name_verification(target_.host), ec);
    // Sends the name in the handshake, so that a server with several sites can choose the matching
    // certificate.
    if (!SSL_set_tlsext_host_name(conn->tls->native_handle(), target_.host.c_str())) {
      co_return Error("tls: cannot set server name");
    }
    auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, kUseAwaitable);
    if (hec) co_return errorf("tls handshake: {}", hec.message());
    co_return conn;
  }

  // Sends one query and reads one response. The connection leaves idle_ for that time, so
  // concurrent queries do not share it. On an error it is destroyed with this coroutine's frame
  // and not put back.
  awaitable<Result<std::vector<uint8_t>>> attempt(const std::vector<uint8_t>& query) {
    std::unique_ptr<Conn> conn;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      auto made = co_await connect();
      if (!made.ok()) co_return made.error();
      conn = std::move(*made);
    }
    // An IPv6 literal needs brackets in the Host header, or its colons could be taken for a port
    // separator. Port 443 is left out as the default: 2001:db8::1 with port 8443 becomes
    // [2001:db8::1]:8443.
    std::string host =
        target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host;
    if (target_.port != 443) host += fmt::format(":{}", target_.port);
    std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/dns-message\r\n"
        "Accept: application/dns-message\r\nContent-Length: {}\r\n\r\n",
        target_.path, host, query.size());
    request.append(query.begin(), query.end());
    auto [wec, wn] = co_await asio::async_write(*conn->tls, asio::buffer(request), kUseAwaitable);
    if (wec) co_return errorf("write request: {}", wec.message());
    auto& buffer = conn->buffer;
    // Drops the previous response, which stays in the buffer of a kept connection.
    buffer.clear();
    // This may read past the blank line, so buffer can already hold part of the body; headLength
    // marks where the head ends. The bound of 64 KiB stops a head that does not end.
    auto [rec, headLength] = co_await asio::async_read_until(
        *conn->tls, asio::dynamic_buffer(buffer, 64 * 1024), "\r\n\r\n", kUseAwaitable);
    if (rec) co_return errorf("read response: {}", rec.message());
    std::string head = buffer.substr(0, headLength);
    // In "HTTP/1.1 200" the code starts at index 9 and ends at 12. The size check comes first
    // because substr throws when its start lies beyond the end.
    if (head.size() < 12 || !head.starts_with("HTTP/1.") || head.substr(9, 3) != "200") {
      co_return errorf("http status: {}", head.substr(0, head.find("\r\n")));
    }
    std::string lowered = head;
    // Header names ignore case, so the search runs on a lowered copy. The cast keeps bytes above
    // 127 from reaching tolower as negative values, which is undefined.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) co_return Error("read response: no content length");
    // The searched text is 17 characters long, counting the leading line break and the colon.
    size_t value = at + 17;
    while (value < lowered.size() && lowered[value] == ' ') ++value;
    size_t length = 0;
    auto [p, perr] =
        std::from_chars(lowered.data() + value, lowered.data() + lowered.size(), length);
    // A DNS message holds at most 65535 bytes, so this also bounds what the loop below reads into
    // memory.
    if (perr != std::errc() || length > 65535) co_return Error("read response: bad content length");
    // Reads just the part of the body that did not arrive with the head. With a head of 200 bytes,
    // a length of 100 and 240 bytes in the buffer, 60 are still to come.
    while (buffer.size() < headLength + length) {
      auto [bec, bn] = co_await asio::async_read(
          *conn->tls, asio::dynamic_buffer(buffer),
          asio::transfer_exactly(headLength + length - buffer.size()), kUseAwaitable);
      if (bec) co_return errorf("read response: {}", bec.message());
    }
    std::vector<uint8_t> reply(buffer.begin() + long(headLength),
                               buffer.begin() + long(headLength + length));
    // Kept for a later query when the head does not announce a close, fewer than four connections
    // are waiting and the buffer ends with the body. Bytes beyond it would mean that the next read
    // does not begin at a new response.
    if (lowered.find("\r\nconnection: close") == std::string::npos &&
        idle_.size() < kIdleConnectionLimit && buffer.size() == headLength + length) {
      idle_.push_back(std::move(conn));
    }
    co_return reply;
  }

  InstanceContext& ctx_;
  Dialer& dialer_;
  ProbeTarget target_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Reaches only address literals through another dialer.
class LiteralOnlyDialer final : public Dialer {
 public:
  explicit LiteralOnlyDialer(Dialer& via) : via_(via) {}
  awaitable<Result<StreamPtr>> dialTcp(const Destination& to) override {
    // A host name is refused here and not passed to via, so reaching the DNS server needs no name
    // resolution by that dialer.
    if (auto status = check(to); !status.ok()) co_return status.error();
    co_return co_await via_.dialTcp(to);
  }
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination& to) override {
    if (auto status = check(to); !status.ok()) co_return status.error();
    co_return co_await via_.listenPacket(to);
  }

 private:
  static Status check(const Destination& to) {
    error_code ec;
    asio::ip::make_address(to.host, ec);
    if (ec) return errorf("dns server address is not an ip address: {}", to.host);
    return Status();
  }
  Dialer& via_;
};

int rcodeOf(const std::string& name) {
  if (name == "success") return dns::kRcodeSuccess;
  if (name == "format_error") return dns::kRcodeFormatError;
  if (name == "server_failure") return dns::kRcodeServerFailure;
  if (name == "name_error") return dns::kRcodeNameError;
  if (name == "not_implemented") return dns::kRcodeNotImplemented;
  return dns::kRcodeRefused;
}

// "8.8.8.8", "udp://8.8.8.8", "8.8.8.8:5353", "[2001:db8::1]:53".
Result<Destination> udpServer(std::string address) {
  if (address.starts_with("udp://")) address = address.substr(6);
  // Port 53 holds unless a port is found below.
  Destination to{address, 53};
  if (address.starts_with('[')) {
    // Brackets separate the address from the port: "[2001:db8::1]:53" gives the host 2001:db8::1
    // and leaves ":53" for the port check.
    auto close = address.find(']');
    if (close == std::string::npos) return errorf("invalid address: {}", address);
    to.host = address.substr(1, close - 1);
    address = address.substr(close + 1);
  } else if (std::count(address.begin(), address.end(), ':') == 1) {
    to.host = address.substr(0, address.find(':'));
    address = address.substr(address.find(':'));
  } else {
    // No colon or several without brackets, as in 2001:db8::1: the whole text is the host and
    // nothing is left to parse as a port.
    address.clear();
  }
  if (address.starts_with(':')) {
    unsigned port = 0;
    auto digits = std::string_view(address).substr(1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole remainder must be digits, so ":53x" and a lone ":" fail, as do port 0 and numbers
    // above 65535.
    if (ec != std::errc() || p != digits.data() + digits.size() || port == 0 || port > 65535) {
      return errorf("invalid address: {}", address);
    }
    to.port = static_cast<uint16_t>(port);
  } else if (!address.empty()) {
    return errorf("invalid address: {}", address);
  }
  error_code ec;
  asio::ip::make_address(to.host, ec);
  if (ec) return errorf("plain dns server must be an ip address: {}", to.host);
  return to;
}

// Expects a lower-case name without a trailing dot; the constructor brings the rule entries into
// the same form.
bool ruleMatches(const DnsRuleOptions& rule, const std::string& name) {
  if (std::find(rule.domain.begin(), rule.domain.end(), name) != rule.domain.end()) return true;
  for (const auto& suffix : rule.domainSuffix) {
    std::string s = suffix.starts_with('.') ? suffix.substr(1) : suffix;
    if (name == s ||
        (name.size() > s.size() && name.ends_with(s) && name[name.size() - s.size() - 1] == '.')) {
      return true;
    }
  }
  for (const auto& keyword : rule.domainKeyword) {
    if (name.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// Brings equal names to one spelling, so "Example.COM." becomes "example.com".
std::string lowerName(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.ends_with('.')) name.pop_back();
  return name;
}

}  // namespace

DnsRouter::DnsRouter(InstanceContext& ctx, DnsOptions options, Clock clock)
    : ctx_(ctx), options_(std::move(options)), clock_(std::move(clock)) {
  // An empty clock means real time; a supplied one lets cache expiry be driven from outside.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // Rules compare lower-case names.
  for (auto& rule : options_.rules) {
    for (auto* list : {&rule.domain, &rule.domainSuffix, &rule.domainKeyword}) {
      for (auto& entry : *list) entry = lowerName(entry);
    }
  }
}

DnsRouter::~DnsRouter() = default;

// Stops at the first server whose detour or address is wrong and returns an error naming its tag.
// An empty detour means the direct dialer.
Result<std::unique_ptr<DnsRouter>> DnsRouter::create(
    InstanceContext& ctx, const DnsOptions& options,
    const std::function<Dialer*(const std::string&)>& outbound, Dialer& direct, Clock clock) {
  std::unique_ptr<DnsRouter> router(new DnsRouter(ctx, options, std::move(clock)));
  for (const auto& s : options.servers) {
    Dialer* dialer = s.detour.empty() ? &direct : outbound(s.detour);
    if (!dialer) return errorf("dns server {}: detour not found: {}", s.tag, s.detour);
    Server server{s.tag, nullptr};
    const std::string& a = s.address;
    if (a.starts_with("rcode://")) {
      server.transport = std::make_unique<RcodeTransport>(rcodeOf(a.substr(8)));
    } else if (a.starts_with("https://")) {
      auto target = parseProbeUrl(a);
      if (!target.ok()) return errorf("dns server {}: {}", s.tag, target.error().message());
      server.transport = std::make_unique<HttpsTransport>(ctx, *dialer, *target);
    } else if (a.find("://") == std::string::npos || a.starts_with("udp://")) {
      auto to = udpServer(a);
      if (!to.ok()) return errorf("dns server {}: {}", s.tag, to.error().message());
      server.transport = std::make_unique<UdpTransport>(*dialer, *to);
    } else {
      server.transport = std::make_unique<UnsupportedTransport>(
          fmt::format("unsupported dns server: {}", a.substr(0, a.find("://"))));
    }
    router->servers_.push_back(std::move(server));
  }
  if (!options.final.empty()) {
    for (size_t i = 0; i < router->servers_.size(); ++i) {
      // If no server has this tag, default_ keeps its initial value. With duplicate tags the last
      // one wins, as it does in resolve.
      if (router->servers_[i].tag == options.final) router->default_ = i;
    }
  }
  return router;
}

const std::string& DnsRouter::serverFor(const std::string& name) const {
  // Static because the function returns a reference, which must stay valid after the return.
  static const std::string kNone;
  if (servers_.empty()) return kNone;
  std::string lowered = lowerName(name);
  for (const auto& rule : options_.rules) {
    // Rules are tried in their configured order and the first match decides.
    if (ruleMatches(rule, lowered)) return rule.server;
  }
  return servers_[default_].tag;
}

// Answers from the cache or asks a server. With via set, the server is reached through that dialer
// for this call, but the cache is shared: its key has just name, type and class.
awaitable<Result<std::vector<uint8_t>>> DnsRouter::resolve(const std::vector<uint8_t>& query,
                                                           Dialer* via) {
  auto message = dns::parse(query);
  if (!message || message->questions.size() != 1) co_return Error("malformed query");
  const dns::Question& q = message->questions.front();
  std::string key = fmt::format("{}/{}/{}", q.name, q.type, q.klass);
  auto now = clock_();
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (it->second.expires > now) {
      // Works on a copy, so the stored reply keeps its original TTLs and the time passed is
      // counted from storing each time. After 42.7 s, 42 whole seconds are given to ageTtls.
      std::vector<uint8_t> reply = it->second.reply;
      auto cached = dns::parse(reply);
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored);
      if (cached) dns::ageTtls(reply, *cached, static_cast<uint32_t>(elapsed.count()));
      // The stored reply carries the id of an earlier query, while this asker expects its own.
      dns::setId(reply, message->id);
      co_return reply;
    }
    cache_.erase(it);
  }
  if (servers_.empty()) co_return Error("no dns servers");
  const std::string& tag = serverFor(q.name);
  // The default also serves when a rule names a tag that no server has.
  Server* server = &servers_[default_];
  for (auto& s : servers_) {
    if (s.tag == tag) server = &s;
  }
  // Named local: g++ 12 mishandles temporaries inside co_await expressions.
  std::vector<uint8_t> copy = query;
  Result<std::vector<uint8_t>> reply = Error("");
  if (via) {
    // The temporary transport refers to literal, which is declared before it and so outlives it. A
    // rebuilt HTTPS transport starts without idle connections and therefore dials anew.
    LiteralOnlyDialer literal(*via);
    auto transport = server->transport->through(literal);
    reply = co_await transport->exchange(std::move(copy));
  } else {
    reply = co_await server->transport->exchange(std::move(copy));
  }
  if (!reply.ok()) {
    ctx_.log(LogLevel::Error,
             fmt::format("dns/{}: exchange {}: {}", server->tag, q.name, reply.error().message()));
    co_return reply.error();
  }
  auto answer = dns::parse(*reply);
  // The parse, the response flag and the id must all agree before the reply is cached or returned.
  if (!answer || !answer->response || answer->id != message->id) {
    co_return Error("malformed reply");
  }
  dns::setId(*reply, message->id);
  // Replies with an error code, without a minimum TTL or with a TTL of 0 are returned but not
  // stored.
  if (auto ttl = dns::minAnswerTtl(*answer); ttl && *ttl > 0 && answer->rcode == 0) {
    if (cache_.size() >= kCacheLimit) {
      // At 4096 entries the expired ones go first; if none had expired, the whole cache is
      // emptied. The size thus stays within the limit without tracking the order of use.
      std::erase_if(cache_, [&](const auto& entry) { return entry.second.expires <= now; });
      if (cache_.size() >= kCacheLimit) cache_.clear();
    }
    // The time was read before the exchange, so a slow server shortens the entry's life and does
    // not lengthen it.
    cache_[key] = Cached{*reply, now, now + std::chrono::seconds(*ttl)};
  }
  co_return std::move(*reply);
}

// Turns failures into DNS replies so that the asker need not wait for a timeout. The exception is
// a query that cannot be parsed: it yields an empty vector, as there is no message to answer.
awaitable<std::vector<uint8_t>> DnsRouter::exchange(std::vector<uint8_t> query) {
  auto message = dns::parse(query);
  if (!message) co_return std::vector<uint8_t>{};
  if (message->questions.size() != 1 || message->response || message->opcode != 0) {
    co_return dns::buildEmptyReply(*message, dns::kRcodeFormatError);
  }
  // An empty success says that the name has no IPv6 address, which leaves the asker free to use
  // IPv4; an error code could make it give up on the name.
  if (ctx_.withoutIpv6 && message->questions.front().type == dns::kTypeAaaa) {
    co_return dns::buildEmptyReply(*message, dns::kRcodeSuccess);
  }
  auto reply = co_await resolve(query);
  if (!reply.ok()) co_return dns::buildEmptyReply(*message, dns::kRcodeServerFailure);
  co_return std::move(*reply);
}

// Asks for IPv4 first and for IPv6 just when that brought no address, so the result holds one
// family. A failed exchange ends the lookup at once, while a reply without addresses moves on to
// the next type.
awaitable<Result<std::vector<asio::ip::address>>> DnsRouter::lookup(std::string host, Dialer* via) {
  std::vector<asio::ip::address> out;
  for (uint16_t type : {dns::kTypeA, dns::kTypeAaaa}) {
    std::vector<uint8_t> query = dns::buildQuery(nextId_++, lowerName(host), type);
    auto reply = co_await resolve(query, via);
    if (!reply.ok()) co_return errorf("lookup {}: {}", host, reply.error().message());
    auto message = dns::parse(*reply);
    if (!message) co_return errorf("lookup {}: malformed reply", host);
    for (const auto& raw : dns::answerAddresses(*message)) {
      if (raw.size() == 4) {
        out.push_back(asio::ip::address_v4({raw[0], raw[1], raw[2], raw[3]}));
      } else {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(raw.begin(), raw.end(), bytes.begin());
        out.push_back(asio::ip::address_v6(bytes));
      }
    }
    if (!out.empty()) co_return out;
  }
  co_return errorf("lookup {}: no addresses", host);
}

}  // namespace quillnet::engine
