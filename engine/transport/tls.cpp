/*
 * Wraps a proxy outbound's byte stream in a TLS client session. TlsClient::create turns the
 * outbound's options into one shared set-up, and readFragment adds the splitting of the hello, so
 * it has to run before the handshakes it should affect. Each handshake then takes ownership of a
 * stream and goes one of two ways: through OpenSSL, giving a TlsStream, or, once a fingerprint is
 * set, through the client in tls/, giving a BrowserTlsStream. verifyChain applies the same name
 * and root store to a chain that another transport received.
 */
#include "engine/transport/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>

#include "common/system_roots.h"
#include "tls/fingerprints.h"

namespace quillnet::engine::proxy {
namespace {

// Returns 0 for an absent field, which create reads as "not set": the minimum then becomes TLS
// 1.2, and OpenSSL takes a maximum of 0 as its highest supported version. An unknown value leaves
// through fail, which throws.
int parseVersion(const FieldReader& tls, std::string_view key) {
  std::string v = tls.str(key);
  if (v.empty()) return 0;
  if (v == "1.0") return TLS1_VERSION;
  if (v == "1.1") return TLS1_1_VERSION;
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  tls.fail(key, fmt::format("unknown tls version: {}", v));
}

// Writes the first TLS record (the ClientHello) in pieces, each in a write of its own, so that
// each leaves in its own segment (Nagle is off on outbound sockets); after it, writes go
// straight through.
class HelloFragmentStream final : public Stream {
 public:
  // timer_ takes its executor from the member inner_, not from the moved-from parameter, so inner_
  // has to stay declared ahead of timer_.
  HelloFragmentStream(StreamPtr inner, const TlsClient::Fragment& fragment)
      : inner_(std::move(inner)), fragment_(fragment), timer_(inner_->get_executor()) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    inner_->readSome(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    // Only the first write is inspected. If it does not begin with a handshake record header,
    // helloLeft_ stays 0 and the stream passes everything through for good.
    if (!started_) {
      started_ = true;
      // A record header: type 22 (handshake), version, length.
      auto* b = static_cast<const uint8_t*>(buffer.data());
      // The length excludes the 5 header bytes: length bytes 0x02 0x00 give 5 + 512 = 517 bytes to
      // split.
      if (buffer.size() >= 5 && b[0] == 22) helloLeft_ = 5 + (std::size_t(b[3]) << 8 | b[4]);
    }
    if (helloLeft_ == 0) return inner_->writeSome(buffer, std::move(handler));
    // The bound by helloLeft_ keeps a piece from running past the record's end. With 517 bytes and
    // a fixed size of 100, five pieces of 100 go out, then one of 17. Each call writes one piece
    // and reports a short count, so the caller must come back with the rest, as asio::async_write
    // does.
    std::size_t piece = std::min({buffer.size(), helloLeft_, pieceSize()});
    // Both are read before the handler is moved away, and bound to the pause as well as to the
    // inner write where needed, so a cancellation reaches whichever of the two is pending.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler, get_executor());
    auto write = [this, piece, buffer, slot, executor](IoHandler handler) {
      inner_->writeSome(
          asio::buffer(buffer.data(), piece),
          asio::bind_cancellation_slot(
              slot, asio::bind_executor(executor, [this, handler = std::move(handler)](
                                                      error_code ec, std::size_t n) mutable {
                // Counts what the inner stream really took, which may be less than the piece; the
                // min keeps the unsigned counter from wrapping below zero.
                helloLeft_ -= std::min(n, helloLeft_);
                std::move(handler)(ec, n);
              })));
    };
    // The first piece leaves at once; the pause comes only between pieces.
    if (fragment_.sleep.count() == 0 || !wrote_) {
      wrote_ = true;
      return write(std::move(handler));
    }
    timer_.expires_after(fragment_.sleep);
    timer_.async_wait(asio::bind_cancellation_slot(
        slot, [write, handler = std::move(handler)](error_code ec) mutable {
          // A cancelled pause completes the write with the timer's error and no bytes, and nothing
          // goes to the inner stream.
          if (ec) return std::move(handler)(ec, std::size_t(0));
          write(std::move(handler));
        }));
  }
  void close() override {
    // Ends a pause in progress, so that a waiting write completes now instead of when the sleep
    // runs out.
    timer_.cancel();
    inner_->close();
  }
  void shutdownWrite() override { inner_->shutdownWrite(); }

 private:
  std::size_t pieceSize() {
    if (fragment_.minSize == fragment_.maxSize) return fragment_.minSize;
    uint32_t r = 0;
    randomBytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
    // Both ends are included: for 20-30 the remainder is taken modulo 11, giving 0 to 10 and so 20
    // to 30 bytes.
    return fragment_.minSize + r % (fragment_.maxSize - fragment_.minSize + 1);
  }

  StreamPtr inner_;
  TlsClient::Fragment fragment_;
  asio::steady_timer timer_;
  bool started_ = false, wrote_ = false;
  std::size_t helloLeft_ = 0;
};

// "n" or "min-max", each 1 to 16384.
std::pair<std::size_t, std::size_t> parseSizeRange(const FieldReader& f, std::string_view key) {
  const nlohmann::json* v = f.find(key);
  if (!v) return {10, 100};
  constexpr int64_t kMax = 16384;
  if (v->is_number_integer()) {
    int64_t n = f.integer(key, 1, kMax);
    return {std::size_t(n), std::size_t(n)};
  }
  if (!v->is_string()) f.fail(key, "expected a number or a range such as \"10-100\"");
  std::string text = v->get<std::string>();
  unsigned long long lo = 0, hi = 0;
  auto dash = text.find('-');
  // The whole text has to be consumed, so "10-20-30" fails on its second part, "20-30", and an
  // empty side such as in "10-" fails too.
  auto number = [](std::string_view t, unsigned long long& out) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size() && !t.empty();
  };
  // A single number in a string sets both ends: "50" means 50 to 50.
  bool ok = dash == std::string::npos ? number(text, lo) && (hi = lo, true)
                                      : number(std::string_view(text).substr(0, dash), lo) &&
                                            number(std::string_view(text).substr(dash + 1), hi);
  if (!ok) f.fail(key, fmt::format("invalid range: {}", text));
  if (lo < 1 || hi > kMax || lo > hi) f.fail(key, "value out of range");
  return {std::size_t(lo), std::size_t(hi)};
}

}  // namespace

void TlsStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  // The caller's cancellation slot and executor carry over to the read that waits.
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::get_associated_executor(handler, get_executor());
  // failed_ is never cleared, so later reads keep returning the same error. It is posted rather
  // than called here, so the handler does not run inside readSome.
  if (failed_) {
    asio::post(get_executor(), asio::append(std::move(handler), failed_, std::size_t(0)));
    return;
  }
  ssl_.async_read_some(
      buffer, asio::bind_cancellation_slot(
                  slot, asio::bind_executor(executor, [this, buffer, handler = std::move(handler)](
                                                          error_code ec, std::size_t n) mutable {
                    // The drain fills the room behind the first bytes. With sixteen buffered
                    // records of 1,000 bytes and a 64 KiB buffer, the first read gives 1,000 and
                    // the drain 15,000. A failure met while draining does not spoil this result,
                    // as it waits in failed_.
                    if (!ec) n += drainBuffered(buffer + n);
                    std::move(handler)(ec, n);
                  })));
}

// Looks in two places: SSL_pending counts bytes already decrypted from the current record, the
// read BIO holds ciphertext not yet processed. The second may be only part of a record, in which
// case SSL_read_ex fails without harm and the loop ends.
std::size_t TlsStream::drainBuffered(asio::mutable_buffer room) {
  SSL* ssl = ssl_.native_handle();
  std::size_t total = 0;
  // Only what the TLS layer holds already: a record still in flight is left to the next read,
  // and an end or a failure behind the records read is reported by that read as well.
  while (room.size() > 0 && (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)) {
    std::size_t n = 0;
    // SSL_get_error consults the thread's error queue, so an entry left by an earlier call could
    // make a mere lack of input look like a failure.
    ERR_clear_error();
    int ok = SSL_read_ex(ssl, room.data(), room.size(), &n);
    if (ok != 1) {
      // A broken record ends the connection; the TLS layer would not say why a second time.
      if (int kind = SSL_get_error(ssl, ok); kind == SSL_ERROR_SSL || kind == SSL_ERROR_SYSCALL) {
        unsigned long code = ERR_get_error();
        failed_ = code ? error_code(static_cast<int>(code), asio::error::get_ssl_category())
                       : error_code(asio::ssl::error::stream_truncated);
      }
      // Lack of input and the peer's orderly close also arrive here, with failed_ left unset; the
      // next read meets them through asio.
      ERR_clear_error();
      break;
    }
    total += n;
    room += n;
  }
  return total;
}

awaitable<IoResult> BrowserTlsStream::doRead(asio::mutable_buffer buffer) {
  while (true) {
    // Three outcomes: an error, no value when more input is needed, or a count, where 0 means the
    // end of the stream.
    auto n = tls_->readBuffered(static_cast<uint8_t*>(buffer.data()), buffer.size());
    if (!n.ok()) co_return IoResult{failure(n.error()), 0};
    if (*n) co_return IoResult{**n == 0 ? error_code(asio::error::eof) : error_code(), **n};
    // Every byte read goes to the TLS layer at once: the buffer is empty here.
    error_code ec = co_await need(1);
    // An end of the transport is not returned directly. It reaches the TLS layer as a feed of zero
    // bytes, and the next pass reports what that layer makes of it.
    if (ec && ec != asio::error::eof) co_return IoResult{ec, 0};
    tls_->feed(peek(), buffered());
    consume(buffered());
  }
}

// Reports plaintext bytes, not the longer sealed size. A 200,000-byte request takes 131,072 now
// and leaves 68,928 to the caller's next write. An error reports 0 even if part of the sealed data
// has already left.
awaitable<IoResult> BrowserTlsStream::doWrite(asio::const_buffer buffer) {
  // A relay buffer's worth goes out sealed in one write; the answer to a key update that a read
  // queued goes out ahead of it.
  std::size_t n = std::min(buffer.size(), kWriteBatch);
  if (Status s = tls_->seal({static_cast<const char*>(buffer.data()), n}); !s.ok()) {
    co_return IoResult{failure(s.error()), 0};
  }
  Bytes out = tls_->takeOutput();
  error_code ec = co_await writeAll(asio::buffer(out));
  co_return IoResult{ec, ec ? 0 : n};
}

// The match is on the library's exact text, so rewording that message in tls/ would turn
// truncations into protocol errors.
error_code BrowserTlsStream::failure(const Error& e) {
  // The server's stream ending without TLS's close reads as OpenSSL's truncation; any other
  // failure of the connection as a protocol error.
  if (e.message() == "tls: connection closed by the server") {
    return asio::ssl::error::stream_truncated;
  }
  return std::make_error_code(std::errc::protocol_error);
}

std::shared_ptr<TlsClient> TlsClient::create(const FieldReader& tls, const std::string& serverHost,
                                             std::string& unsupported) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<TlsClient> client(new TlsClient());
  for (const char* feature : {"ech", "reality"}) {
    // The first unsupported feature found is kept, including one the caller had already recorded.
    // The client is still built and returned, so the caller has to look at `unsupported`.
    if (tls.object(feature).enabled() && unsupported.empty()) {
      unsupported = fmt::format("unsupported tls feature: {}", feature);
    }
  }
  client->serverName_ = tls.str("server_name");
  if (client->serverName_.empty()) client->serverName_ = serverHost;
  client->insecure_ = tls.boolean("insecure");
  for (const auto& proto : tls.strList("alpn")) {
    // The wire form gives each name a one-byte length, hence 1 to 255. "h2" and "http/1.1" become
    // 2, "h2", 8, "http/1.1".
    if (proto.empty() || proto.size() > 255) tls.fail("alpn", "invalid protocol name");
    client->alpnWire_.push_back(static_cast<char>(proto.size()));
    client->alpnWire_ += proto;
  }
  SSL_CTX* ctx = client->context_.native_handle();
  int minVersion = parseVersion(tls, "min_version");
  int maxVersion = parseVersion(tls, "max_version");
  // Below TLS 1.2 only when the document asks for it by name.
  if (!SSL_CTX_set_min_proto_version(ctx, minVersion ? minVersion : TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, maxVersion)) {
    tls.fail("min_version", "unusable tls version range");
  }
  if (minVersion && maxVersion && minVersion > maxVersion) {
    tls.fail("min_version", "above max_version");
  }
  if (minVersion && minVersion < TLS1_2_VERSION) {
    // OpenSSL's default security level refuses the old versions' signatures outright.
    SSL_CTX_set_security_level(ctx, 0);
  }
  std::string pem = tls.text("certificate");
  std::string pemPath = tls.str("certificate_path");
  error_code ec;
  // PEM text wins over a path, and either one keeps the system roots out of the store.
  if (!pem.empty()) {
    client->context_.add_certificate_authority(asio::buffer(pem), ec);
    if (ec) tls.fail("certificate", "invalid certificate");
  } else if (!pemPath.empty()) {
    client->context_.load_verify_file(pemPath, ec);
    if (ec) tls.fail("certificate_path", fmt::format("cannot load {}: {}", pemPath, ec.message()));
  } else {
    // Roots that cannot be read leave the store empty, and the handshake's verification fails.
    [[maybe_unused]] Status roots = http::addSystemRoots(SSL_CTX_get_cert_store(ctx));
  }
  // Comes after the name, trust and version fields are settled, since it copies them. The OpenSSL
  // context is filled in either case, and verifyChain relies on its store.
  if (FieldReader utls = tls.object("utls"); utls.enabled()) {
    std::string name = utls.has("fingerprint") ? utls.str("fingerprint") : "chrome";
    if (!tls::isFingerprint(name))
      utls.fail("fingerprint", fmt::format("unknown fingerprint: {}", name));
    // A non-empty name is what browserHello() tests, so this is the switch that moves handshake to
    // the other client.
    client->fingerprint_ = name;
    // The same trust as above: a private CA is the only root.
    client->browserConfig_ = {.serverName = client->serverName_,
                              .systemRoots = pem.empty() && pemPath.empty(),
                              .extraCaFile = pemPath,
                              .extraCaPem = pem,
                              .verifyPeer = !client->insecure_};
    client->alpn_ = tls.strList("alpn");
    // OpenSSL's version numbers are those on the wire.
    client->minVersion_ = static_cast<uint16_t>(minVersion ? minVersion : TLS1_2_VERSION);
    client->maxVersion_ = static_cast<uint16_t>(maxVersion);
  }
  return client;
}

void TlsClient::readFragment(const FieldReader& fragment) {
  // Leaves maxSize at 0, which handshake takes as "do not split".
  if (!fragment.enabled()) return;
  auto [lo, hi] = parseSizeRange(fragment, "size");
  fragment_.minSize = lo;
  fragment_.maxSize = hi;
  if (fragment.has("sleep")) fragment_.sleep = fragment.duration("sleep");
}

awaitable<Result<StreamPtr>> TlsClient::handshake(StreamPtr inner) {
  // Goes beneath the TLS layer, so both kinds of handshake write their hello through it.
  if (fragment_.maxSize > 0) {
    inner = std::make_unique<HelloFragmentStream>(std::move(inner), fragment_);
  }
  if (browserHello()) co_return co_await browserHandshake(std::move(inner));
  auto stream = std::make_unique<TlsStream>(std::move(inner), context_);
  SSL* ssl = stream->ssl().native_handle();
  error_code ec;
  if (insecure_) {
    stream->ssl().set_verify_mode(asio::ssl::verify_none, ec);
  } else {
    stream->ssl().set_verify_mode(asio::ssl::verify_peer, ec);
    stream->ssl().set_verify_callback(asio::ssl::host_name_verification(serverName_), ec);
  }
  // Server names go in SNI; address literals do not (RFC 6066).
  asio::ip::make_address(serverName_, ec);
  // `ec` now tells whether the name failed to parse as an address, so an error here means a DNS
  // name and SNI is set.
  if (ec && !SSL_set_tlsext_host_name(ssl, serverName_.c_str())) {
    co_return Error("tls: cannot set server name");
  }
  // SSL_set_alpn_protos returns 0 on success, unlike most OpenSSL calls.
  if (!alpnWire_.empty() &&
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpnWire_.data()),
                          static_cast<unsigned>(alpnWire_.size())) != 0) {
    co_return Error("tls: cannot set alpn");
  }
  auto [hec] =
      co_await stream->ssl().async_handshake(asio::ssl::stream_base::client, kUseAwaitable);
  if (hec) {
    // Asked first because it names the certificate problem, such as an expired certificate, where
    // the handshake's own error is more general.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return errorf("tls handshake: certificate verify failed: {}",
                       X509_verify_cert_error_string(verify));
    }
    co_return errorf("tls handshake: {}", hec.message());
  }
  co_return StreamPtr(std::move(stream));
}

awaitable<Result<StreamPtr>> TlsClient::browserHandshake(StreamPtr inner) {
  tls::RandomSource random = tls::systemRandom();
  // A copy for each connection: the hello drawn below goes into it, and the shared browserConfig_
  // stays unchanged for other handshakes.
  tls::Config config = browserConfig_;
  auto hello = tls::fingerprintHello(fingerprint_, random);
  if (!hello.ok()) co_return hello.error();
  config.hello = std::move(*hello);
  if (!alpn_.empty()) {
    config.hello.alpn = alpn_;
    auto& extensions = config.hello.extensions;
    // An existing ALPN entry keeps its place in the browser's order. Without padding, find_if
    // returns the end and the new entry goes last.
    if (std::none_of(extensions.begin(), extensions.end(),
                     [](const tls::Extension& e) { return e.type == tls::kExtAlpn; })) {
      // A hello drawn without ALPN gets it before its padding, which stays last.
      auto padding =
          std::find_if(extensions.begin(), extensions.end(),
                       [](const tls::Extension& e) { return e.type == tls::kExtPadding; });
      extensions.insert(padding, {.type = tls::kExtAlpn});
    }
  }
  tls::ClientHandshake pending(std::move(config), random);
  uint8_t buffer[16384];
  while (true) {
    // Output is sent before the test for more input, so the last messages produced by a feed still
    // leave before the loop ends.
    Bytes out = pending.takeOutput();
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(*inner, asio::buffer(out), kUseAwaitable);
      if (ec) co_return errorf("tls handshake: {}", ec.message());
    }
    if (!pending.wantsInput()) break;
    auto [ec, n] = co_await inner->async_read_some(asio::buffer(buffer), kUseAwaitable);
    if (ec && ec != asio::error::eof) co_return errorf("tls handshake: {}", ec.message());
    // Zero bytes tell the handshake that the server ended the stream; finish() then gives the
    // verdict.
    pending.feed(buffer, ec ? 0 : n);
  }
  auto connection = pending.finish();
  if (!connection.ok()) {
    // The library's texts begin with "tls: ", like OpenSSL's reasons after "tls handshake: ".
    std::string_view why = connection.error().message();
    if (why.starts_with("tls: ")) why.remove_prefix(5);
    co_return errorf("tls handshake: {}", why);
  }
  // Checked only now because the browser's hello, not these bounds, decides what is offered. With
  // a minimum of 1.3 (0x0304), a server choosing 1.2 (0x0303) is turned down here.
  uint16_t version = (*connection)->version();
  if (version < minVersion_ || (maxVersion_ && version > maxVersion_)) {
    co_return errorf(
        "tls handshake: the server chose version {:#06x}, outside min_version and "
        "max_version",
        version);
  }
  co_return StreamPtr(std::make_unique<BrowserTlsStream>(std::move(inner), std::move(*connection)));
}

Status TlsClient::verifyChain(const std::vector<std::string_view>& der) {
  if (insecure_) return Status();
  if (der.empty()) return Error("the server sent no certificate");
  std::vector<X509*> certs;
  // `certs` owns every parsed certificate, so each return after parsing starts has to run this
  // first.
  auto freeAll = [&] {
    for (X509* c : certs) X509_free(c);
  };
  for (std::string_view d : der) {
    // d2i_X509 advances the pointer it is given, hence a local copy.
    const auto* p = reinterpret_cast<const unsigned char*>(d.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    if (!cert) {
      freeAll();
      return Error("the server sent an unreadable certificate");
    }
    certs.push_back(cert);
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  // The server's own certificate is the one being verified; the others only help to build a path
  // to a root. The push takes no reference, so the stack is later released with sk_X509_free,
  // which leaves the certificates to freeAll.
  for (std::size_t i = 1; chain && i < certs.size(); ++i) sk_X509_push(chain, certs[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // The handshake over TCP checks the name as RFC 2818 says (asio's host_name_verification):
  // an address literal against the address entries, a name against the DNS names.
  error_code notAddress;
  asio::ip::make_address(serverName_, notAddress);
  // This reason stands if an allocation, the context's set-up or the setting of the name fails, so
  // those cases end in an error as well.
  int ok = 0, reason = X509_V_ERR_UNSPECIFIED;
  if (chain && ctx &&
      X509_STORE_CTX_init(ctx, SSL_CTX_get_cert_store(context_.native_handle()), certs[0], chain) ==
          1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    bool named = notAddress ? X509_VERIFY_PARAM_set1_host(param, serverName_.c_str(), 0) == 1
                            : X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str()) == 1;
    if (named) {
      ok = X509_verify_cert(ctx);
      reason = X509_STORE_CTX_get_error(ctx);
    }
  }
  // The context points into the chain and the certificates, so it goes first. Null is accepted by
  // both frees, which covers a failed allocation.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  freeAll();
  if (ok == 1) return Status();
  return Error(X509_verify_cert_error_string(reason));
}

}  // namespace quillnet::engine::proxy
