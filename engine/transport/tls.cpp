#include "engine/transport/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quillnet::engine::proxy {
namespace {

int parseVersion(const FieldReader& tls, std::string_view key) {
  std::string v = tls.str(key);
  if (v.empty()) return 0;
  if (v == "1.0") return TLS1_VERSION;
  if (v == "1.1") return TLS1_1_VERSION;
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  tls.fail(key, fmt::format("unknown tls version: {}", v));
}

}  // namespace

void TlsStream::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  // The caller's cancellation slot and executor carry over to the read that waits.
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::get_associated_executor(handler, get_executor());
  if (failed_) {
    asio::post(get_executor(), asio::append(std::move(handler), failed_, std::size_t(0)));
    return;
  }
  ssl_.async_read_some(
      buffer, asio::bind_cancellation_slot(
                  slot, asio::bind_executor(executor, [this, buffer, handler = std::move(handler)](
                                                          error_code ec, std::size_t n) mutable {
                    if (!ec) n += drainBuffered(buffer + n);
                    std::move(handler)(ec, n);
                  })));
}

std::size_t TlsStream::drainBuffered(asio::mutable_buffer room) {
  SSL* ssl = ssl_.native_handle();
  std::size_t total = 0;
  // Only what the TLS layer holds already: a record still in flight is left to the next read,
  // and an end or a failure behind the records read is reported by that read as well.
  while (room.size() > 0 && (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)) {
    std::size_t n = 0;
    ERR_clear_error();
    int ok = SSL_read_ex(ssl, room.data(), room.size(), &n);
    if (ok != 1) {
      // A broken record ends the connection; the TLS layer would not say why a second time.
      if (int kind = SSL_get_error(ssl, ok); kind == SSL_ERROR_SSL || kind == SSL_ERROR_SYSCALL) {
        unsigned long code = ERR_get_error();
        failed_ = code ? error_code(static_cast<int>(code), asio::error::get_ssl_category())
                       : error_code(asio::ssl::error::stream_truncated);
      }
      ERR_clear_error();
      break;
    }
    total += n;
    room += n;
  }
  return total;
}

std::shared_ptr<TlsClient> TlsClient::create(const FieldReader& tls, const std::string& serverHost,
                                             std::string& unsupported) {
  std::shared_ptr<TlsClient> client(new TlsClient());
  for (const char* feature : {"utls", "ech", "reality"}) {
    if (tls.object(feature).enabled() && unsupported.empty()) {
      unsupported = fmt::format("unsupported tls feature: {}", feature);
    }
  }
  client->serverName_ = tls.str("server_name");
  if (client->serverName_.empty()) client->serverName_ = serverHost;
  client->insecure_ = tls.boolean("insecure");
  for (const auto& proto : tls.strList("alpn")) {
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
  if (!pem.empty()) {
    client->context_.add_certificate_authority(asio::buffer(pem), ec);
    if (ec) tls.fail("certificate", "invalid certificate");
  } else if (!pemPath.empty()) {
    client->context_.load_verify_file(pemPath, ec);
    if (ec) tls.fail("certificate_path", fmt::format("cannot load {}: {}", pemPath, ec.message()));
  } else {
    client->context_.set_default_verify_paths(ec);
  }
  return client;
}

awaitable<Result<StreamPtr>> TlsClient::handshake(StreamPtr inner) {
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
  if (ec && !SSL_set_tlsext_host_name(ssl, serverName_.c_str())) {
    co_return Error("tls: cannot set server name");
  }
  if (!alpnWire_.empty() &&
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpnWire_.data()),
                          static_cast<unsigned>(alpnWire_.size())) != 0) {
    co_return Error("tls: cannot set alpn");
  }
  auto [hec] =
      co_await stream->ssl().async_handshake(asio::ssl::stream_base::client, kUseAwaitable);
  if (hec) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return errorf("tls handshake: certificate verify failed: {}",
                       X509_verify_cert_error_string(verify));
    }
    co_return errorf("tls handshake: {}", hec.message());
  }
  co_return StreamPtr(std::move(stream));
}

}  // namespace quillnet::engine::proxy
