#include "engine/transport/quic.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/transport/pending.h"
#include "engine/transport/tls.h"

namespace quillnet::engine::proxy {
namespace {

class QuicErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int code) const override {
    if (code >= int(QuicError::kClosed)) {
      return fmt::format("quic: the server closed the connection (code {})",
                         code - int(QuicError::kClosed));
    }
    if (code >= int(QuicError::kReset)) {
      return fmt::format("quic: the server reset the stream (code {})",
                         code - int(QuicError::kReset));
    }
    if (code == int(QuicError::kIdle)) return "quic: the server stopped answering (idle time-out)";
    return "quic: the connection failed";
  }
};

error_code quicError(QuicError base, uint64_t value = 0) {
  return error_code(int(base) + int(value % 1000), quicCategory());
}

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void fillRandom(uint8_t* out, size_t n, const ngtcp2_rand_ctx*) { randomBytes(out, n); }

// The reason phrase of a CONNECTION_CLOSE, printable characters only.
std::string reasonText(const ngtcp2_connection_close_error& e) {
  std::string out;
  for (std::size_t i = 0; i < e.reasonlen && i < 200; ++i) {
    char c = static_cast<char>(e.reason[i]);
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return out;
}

// One QUIC client connection carrying one bidirectional stream. Everything runs on the
// executor of the dial; a read loop holds the connection alive until it closes. Sent bytes are
// kept until the server acknowledged them (ngtcp2 resends from them); a write completes once its
// bytes are taken into that buffer, so a server that stops acknowledging holds the writer back.
// Received bytes are given back to the server's flow-control credit only once the reader took
// them.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor executor, PacketConnPtr udp, Destination server,
             std::shared_ptr<TlsClient> tls)
      : executor_(std::move(executor)),
        udp_(std::move(udp)),
        server_(std::move(server)),
        tls_(std::move(tls)),
        timer_(executor_),
        ready_(executor_, asio::steady_timer::time_point::max()),
        linger_(executor_) {}

  ~Connection() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
  }

  asio::any_io_executor executor() { return executor_; }

  Status start() {
    if (gnutls_certificate_allocate_credentials(&credentials_) != 0 ||
        gnutls_init(&session_, GNUTLS_CLIENT) != 0) {
      return Error("quic: cannot set up tls");
    }
    // QUIC carries TLS 1.3 only, and without the compatibility records of TLS over TCP.
    if (gnutls_priority_set_direct(session_,
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
                                   "+AES-256-GCM:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(session_) != 0 ||
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) != 0) {
      return Error("quic: cannot set up tls");
    }
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Connection*>(ref->user_data)->conn_;
    };
    ref_.user_data = this;
    gnutls_session_set_ptr(session_, &ref_);
    gnutls_session_set_verify_function(session_, verifyPeer);
    const std::string& name = tls_->serverName();
    error_code notAddress;
    asio::ip::make_address(name, notAddress);
    // Server names go in SNI; address literals do not (RFC 6066).
    if (notAddress && gnutls_server_name_set(session_, GNUTLS_NAME_DNS, name.data(), name.size())) {
      return Error("quic: cannot set the server name");
    }
    if (auto status = setAlpn(); !status.ok()) return status;

    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    scid.datalen = 12;
    randomBytes(dcid.data, dcid.datalen);
    randomBytes(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    settings.max_stream_window = kMaxStreamWindow;
    settings.max_window = kMaxWindow;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_data = kWindow;
    // The server opens no streams of its own on this transport.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = kIdleTimeout;

    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = fillRandom;
    callbacks.get_new_connection_id = newConnectionId;
    callbacks.handshake_completed = handshakeCompleted;
    callbacks.recv_stream_data = receivedData;
    callbacks.acked_stream_data_offset = ackedData;
    callbacks.stream_close = streamClosed;
    callbacks.stream_reset = streamReset;

    // The socket belongs to the dialer, which may carry it anywhere: ngtcp2 only needs the path
    // to stay the same.
    local_.sin_family = AF_INET;
    remote_.sin_family = AF_INET;
    remote_.sin_port = htons(server_.port);
    path_.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_), sizeof local_};
    path_.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), sizeof remote_};
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &callbacks,
                                    &settings, &params, nullptr, this);
    if (rv != 0) return errorf("quic: {}", ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, kKeepAlive);
    asio::co_spawn(executor_, readLoop(shared_from_this()), asio::detached);
    flush();
    return Status();
  }

  // Waits until the stream is open or the connection failed.
  awaitable<Status> established() {
    if (!open_ && !failure_) {
      // Woken by cancel(): the stream opened, the connection failed, or the dial ends.
      co_await ready_.async_wait(kUseAwaitable);
      if (!open_ && !failure_) co_return Error("quic: the dial was cancelled");
    }
    if (failure_) co_return Error(*failure_);
    co_return Status();
  }

  // An empty read or write completes at once, as on a socket.
  void read(asio::mutable_buffer buffer, IoHandler handler) {
    read_.start(executor_, std::move(handler));
    if (closing_) return read_.complete(asio::error::operation_aborted, 0);
    readBuffer_ = buffer;
    if (buffer.size() == 0) return read_.complete(error_code(), 0);
    deliver();
  }

  void write(asio::const_buffer buffer, IoHandler handler) {
    write_.start(executor_, std::move(handler));
    if (closing_) return write_.complete(asio::error::operation_aborted, 0);
    if (writeError_) return write_.complete(writeError_, 0);
    if (buffer.size() == 0) return write_.complete(error_code(), 0);
    writeBuffer_ = buffer;
    take();
  }

  // Closes the stream as TCP's close does: what was written still goes, with the FIN, and the
  // server is asked to stop sending. Once the server has it all (the stream closed), or after
  // kLinger, the connection ends with a CONNECTION_CLOSE.
  void close() {
    if (stopped_ || closing_) return;
    closing_ = true;
    read_.complete(asio::error::operation_aborted, 0);
    write_.complete(asio::error::operation_aborted, 0);
    if (!open_ || writeError_) return closeNow();
    if (!received_.ended()) ngtcp2_conn_shutdown_stream_read(conn_, stream_, 0);
    writeEnded_ = true;
    linger_.expires_after(kLinger);
    linger_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->closeNow();
    });
    flush();
  }

 private:
  static constexpr uint64_t kStreamWindow = 1 << 20, kWindow = 2 << 20;
  static constexpr uint64_t kMaxStreamWindow = 8 << 20, kMaxWindow = 12 << 20;
  static constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;
  // Below the idle time-outs of both sides, so that a quiet stream stays up.
  static constexpr ngtcp2_duration kKeepAlive = 10 * NGTCP2_SECONDS;
  // Sent bytes kept until acknowledged; a write waits while this much is outstanding.
  static constexpr std::size_t kSendBuffer = 1 << 20;
  static constexpr std::size_t kMaxPacket = 1500;
  // How long a closed stream's last bytes may take to be acknowledged.
  static constexpr std::chrono::seconds kLinger{3};

  static Connection& of(void* user) { return *static_cast<Connection*>(user); }

  static int verifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Connection& c = of(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    std::vector<std::string_view> der;
    for (unsigned i = 0; certs && i < count; ++i) {
      der.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
    }
    Status verdict = c.tls_->verifyChain(der);
    if (verdict.ok()) return 0;
    c.verifyError_ = verdict.error().message();
    return -1;
  }

  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*) {
    cid->datalen = length;
    randomBytes(cid->data, length);
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn*, void* user) {
    of(user).handshakeDone_ = true;
    return 0;
  }

  // Once the handshake is done: the server's transport parameters say how many streams we may
  // open.
  void openStream() {
    if (open_ || !handshakeDone_) return;
    if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &stream_, nullptr); rv != 0) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      return fail(fmt::format("quic: the server allows no stream ({})", ngtcp2_strerror(rv)),
                  quicError(QuicError::kLocal), &ccerr);
    }
    open_ = true;
    ready_.cancel();
  }

  static int receivedData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                          size_t length, void* user, void*) {
    Connection& c = of(user);
    if (id != c.stream_) return 0;
    c.received_.append(data, length);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c.received_.end(asio::error::eof);
    return 0;
  }

  static int ackedData(ngtcp2_conn*, int64_t id, uint64_t, uint64_t length, void* user, void*) {
    Connection& c = of(user);
    if (id != c.stream_) return 0;
    c.acked_ += length;
    // Acknowledgements come in order: whole chunks at the front are done with.
    while (!c.sent_.empty() && c.acked_ - c.sentBase_ >= c.sent_.front().size()) {
      c.sentBase_ += c.sent_.front().size();
      c.sent_.pop_front();
    }
    c.take();
    return 0;
  }

  static int streamClosed(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                          void*) {
    Connection& c = of(user);
    if (id != c.stream_) return 0;
    bool coded = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
    c.received_.end(coded && code != 0 ? quicError(QuicError::kReset, code)
                                       : error_code(asio::error::eof));
    if (!c.writeError_) c.writeError_ = asio::error::broken_pipe;
    c.write_.complete(c.writeError_, 0);
    // A closing stream that the server has all of: the connection may go (not from inside
    // ngtcp2's call).
    if (c.closing_) asio::post(c.executor_, [self = c.shared_from_this()] { self->closeNow(); });
    return 0;
  }

  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    Connection& c = of(user);
    if (id == c.stream_) c.received_.end(quicError(QuicError::kReset, code));
    return 0;
  }

  int setAlpnList(const std::vector<std::string>& protocols) {
    std::vector<gnutls_datum_t> list;
    for (const auto& p : protocols) {
      list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
    }
    return gnutls_alpn_set_protocols(session_, list.data(), static_cast<unsigned>(list.size()),
                                     GNUTLS_ALPN_MANDATORY);
  }

  // The document's protocols, or else what v2ray's own client offers, which its server expects
  // one of.
  Status setAlpn() {
    std::vector<std::string> protocols;
    const std::string& wire = tls_->alpnWire();
    for (std::size_t i = 0; i < wire.size(); i += 1 + uint8_t(wire[i])) {
      protocols.push_back(wire.substr(i + 1, uint8_t(wire[i])));
    }
    if (protocols.empty()) protocols = {"h2", "http/1.1"};
    if (setAlpnList(protocols) != 0) return Error("quic: cannot set alpn");
    return Status();
  }

  void closeNow() {
    if (stopped_) return;
    finish(asio::error::operation_aborted);
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    stop(&ccerr);
  }

  // Ends the stream both ways with `ec`, without a word to the server.
  void finish(error_code ec) {
    received_.end(ec);
    if (!writeError_) writeError_ = ec;
    write_.complete(writeError_, 0);
    received_.deliver(read_, readBuffer_);
  }

  // The connection failed with `text` (before the stream opened, the dial says it); `ccerr`, if
  // given, tells the server.
  void fail(std::string text, error_code ec, const ngtcp2_connection_close_error* ccerr) {
    if (stopped_) return;
    failure_ = std::move(text);
    finish(ec);
    stop(ccerr);
  }

  // Stops the timers and the reads and writes of ngtcp2; the send loop sends the
  // CONNECTION_CLOSE of `ccerr` (when given and the connection still may) after the packet under
  // way, then closes the socket, which ends the read loop.
  void stop(const ngtcp2_connection_close_error* ccerr) {
    stopped_ = true;
    timer_.cancel();
    ready_.cancel();
    linger_.cancel();
    if (ccerr && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
        !ngtcp2_conn_is_in_draining_period(conn_)) {
      closePacket_.resize(kMaxPacket);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
          conn_, &ps.path, nullptr, closePacket_.data(), closePacket_.size(), ccerr, now());
      closePacket_.resize(n > 0 ? std::size_t(n) : 0);
    }
    if (!sending_) {
      sending_ = true;
      asio::co_spawn(executor_, sendLoop(shared_from_this()), asio::detached);
    }
  }

  // Why ngtcp2 gave up, in words.
  void failWith(int rv) {
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn_, &e);
      std::string text;
      if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && e.error_code >= 0x100 &&
          e.error_code < 0x200) {
        // A TLS alert of the server's, as QUIC carries it.
        auto alert = gnutls_alert_description_t(e.error_code - 0x100);
        const char* name = gnutls_alert_get_name(alert);
        text = fmt::format("quic handshake: the server refused it: {}",
                           name ? name : std::to_string(int(alert)));
      } else {
        text = fmt::format("quic: the server closed the connection (code {})", e.error_code);
      }
      if (std::string reason = reasonText(e); !reason.empty()) text += ": " + reason;
      return fail(text, quicError(QuicError::kClosed, e.error_code), nullptr);
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      return fail(open_ ? "quic: the server stopped answering (idle time-out)"
                        : "quic handshake: the server does not answer",
                  quicError(QuicError::kIdle), nullptr);
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO) {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      if (!verifyError_.empty()) {
        return fail("quic handshake: certificate verify failed: " + verifyError_,
                    quicError(QuicError::kLocal), &ccerr);
      }
      const char* name = gnutls_alert_get_name(gnutls_alert_description_t(alert));
      return fail(fmt::format("quic handshake: {}", name ? name : "tls failure"),
                  quicError(QuicError::kLocal), &ccerr);
    }
    if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
      return fail("quic: the server speaks no QUIC version 1", quicError(QuicError::kLocal),
                  nullptr);
    }
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    fail(fmt::format("quic: {}", ngtcp2_strerror(rv)), quicError(QuicError::kLocal), &ccerr);
  }

  // Takes what the pending write offers into the send buffer, as far as it has room.
  void take() {
    if (!write_.waiting() || writeBuffer_.size() == 0) return;
    std::size_t outstanding = std::size_t(queued_ - acked_);
    if (outstanding >= kSendBuffer) return;
    std::size_t n = std::min(writeBuffer_.size(), kSendBuffer - outstanding);
    auto* p = static_cast<const uint8_t*>(writeBuffer_.data());
    sent_.emplace_back(p, p + n);
    queued_ += n;
    writeBuffer_ = {};
    write_.complete(error_code(), n);
    flush();
  }

  void deliver() {
    std::size_t n = received_.deliver(read_, readBuffer_);
    if (n > 0 && !stopped_) {
      // The server may send as much more.
      ngtcp2_conn_extend_max_stream_offset(conn_, stream_, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      flush();
    }
  }

  // The unsent part of the send buffer, as ngtcp2 takes it.
  std::size_t unsent(ngtcp2_vec* vecs, std::size_t room) {
    std::size_t count = 0;
    uint64_t start = sentBase_;
    for (auto& chunk : sent_) {
      uint64_t end = start + chunk.size();
      if (end > handed_ && count < room) {
        std::size_t skip = handed_ > start ? std::size_t(handed_ - start) : 0;
        vecs[count++] = {chunk.data() + skip, chunk.size() - skip};
      }
      start = end;
    }
    return count;
  }

  // Sends what ngtcp2 has to send, one packet at a time, then sets the timer.
  void flush() {
    if (sending_ || stopped_) return;
    sending_ = true;
    asio::co_spawn(executor_, sendLoop(shared_from_this()), asio::detached);
  }

  static awaitable<void> sendLoop(std::shared_ptr<Connection> self) {
    Bytes packet(kMaxPacket);
    while (!self->stopped_) {
      std::size_t n = self->nextPacket(packet.data(), packet.size());
      if (n == 0) break;
      auto sent = co_await self->udp_->sendTo(asio::buffer(packet.data(), n), self->server_);
      if (!sent.ok() && !self->stopped_) {
        self->fail("quic: udp: " + sent.error().message(), quicError(QuicError::kLocal), nullptr);
      }
    }
    if (self->stopped_) {
      if (!self->closePacket_.empty()) {
        co_await self->udp_->sendTo(asio::buffer(self->closePacket_), self->server_);
      }
      self->udp_->close();
    } else {
      self->arm();
    }
    self->sending_ = false;
  }

  // Writes the next packet into `out`; 0 when there is none to send now.
  std::size_t nextPacket(uint8_t* out, std::size_t size) {
    for (;;) {
      std::array<ngtcp2_vec, 16> vecs;
      std::size_t count = 0;
      int64_t id = -1;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      bool wantFin = false;
      uint64_t offered = 0;
      if (open_ && !blocked_ && !finSent_ && !writeError_) {
        count = unsent(vecs.data(), vecs.size());
        for (std::size_t i = 0; i < count; ++i) offered += vecs[i].len;
        // The FIN goes with the last bytes, or on its own.
        wantFin = writeEnded_ && handed_ + offered == queued_;
        if (count > 0 || wantFin) id = stream_;
        if (wantFin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize taken = -1;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, nullptr, out, size, &taken, flags,
                                                 id, vecs.data(), count, now());
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // No credit for the stream now (more comes with the server's MAX_STREAM_DATA): the
        // connection's own frames still go.
        blocked_ = true;
        continue;
      }
      blocked_ = false;
      if (n < 0) {
        failWith(int(n));
        return 0;
      }
      if (taken > 0) handed_ += uint64_t(taken);
      if (wantFin && taken >= 0 && uint64_t(taken) == offered) finSent_ = true;
      return std::size_t(n);
    }
  }

  void arm() {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return;
    ngtcp2_tstamp t = now();
    auto wait = std::chrono::nanoseconds(expiry > t ? expiry - t : 0);
    timer_.expires_after(wait);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->stopped_) return;
      if (int rv = ngtcp2_conn_handle_expiry(self->conn_, now()); rv != 0) {
        return self->failWith(rv);
      }
      self->flush();
    });
  }

  static awaitable<void> readLoop(std::shared_ptr<Connection> self) {
    Bytes buffer(65536);
    for (;;) {
      Destination from;
      auto got = co_await self->udp_->receiveFrom(asio::buffer(buffer), from);
      if (self->stopped_) co_return;
      if (!got.ok()) {
        self->fail("quic: udp: " + got.error().message(), quicError(QuicError::kLocal), nullptr);
        co_return;
      }
      ngtcp2_pkt_info info{};
      int rv = ngtcp2_conn_read_pkt(self->conn_, &self->path_, &info, buffer.data(), *got, now());
      // A packet that is not for this connection, or that does not decrypt, is dropped.
      if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT && rv != NGTCP2_ERR_DECRYPT) {
        self->failWith(rv);
        co_return;
      }
      self->openStream();
      self->deliver();
      self->timer_.cancel();
      self->flush();
    }
  }

  asio::any_io_executor executor_;
  PacketConnPtr udp_;
  Destination server_;
  std::shared_ptr<TlsClient> tls_;  // held: a handshake may outlast the outbound
  asio::steady_timer timer_, ready_, linger_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  sockaddr_in local_{}, remote_{};
  ngtcp2_path path_{};
  int64_t stream_ = -1;
  bool handshakeDone_ = false, open_ = false, closing_ = false, stopped_ = false;
  bool sending_ = false;
  bool blocked_ = false;
  bool writeEnded_ = false, finSent_ = false;
  std::optional<std::string> failure_;
  std::string verifyError_;
  error_code writeError_;
  PendingIo read_, write_;
  asio::mutable_buffer readBuffer_;
  asio::const_buffer writeBuffer_;
  // Stream offsets: bytes queued by writes, handed to ngtcp2, acknowledged by the server; the
  // chunks of `sent_` start at `sentBase_`.
  uint64_t queued_ = 0, handed_ = 0, acked_ = 0, sentBase_ = 0;
  std::deque<Bytes> sent_;
  ReceivedBytes received_;
  Bytes closePacket_;
};

class QuicStream final : public Stream {
 public:
  explicit QuicStream(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}
  ~QuicStream() override { connection_->close(); }
  executor_type get_executor() override { return connection_->executor(); }
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    connection_->read(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    connection_->write(buffer, std::move(handler));
  }
  void close() override { connection_->close(); }
  // v2ray's quic server takes the stream's FIN for the end of the whole exchange and may end the
  // stream before the reply that is still on its way (its own client never sends one). So, as
  // with TLS, ending our writes sends nothing and the stream stays open until either side closes
  // it; close() sends the FIN.
  void shutdownWrite() override {}

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

const boost::system::error_category& quicCategory() {
  static const QuicErrorCategory category;
  return category;
}

awaitable<Result<StreamPtr>> quicOpen(Dialer& dialer, const Destination& server,
                                      std::shared_ptr<TlsClient> tls) {
  auto udp = co_await dialer.listenPacket(server);
  if (!udp.ok()) co_return udp.error();
  auto connection = std::make_shared<Connection>(co_await asio::this_coro::executor,
                                                 std::move(*udp), server, std::move(tls));
  // Closed on every way out but success, a cancelled dial (the connect time-out) included.
  struct CloseUnlessKept {
    std::shared_ptr<Connection> c;
    ~CloseUnlessKept() {
      if (c) c->close();
    }
  } guard{connection};
  if (auto status = connection->start(); !status.ok()) co_return status.error();
  if (auto status = co_await connection->established(); !status.ok()) co_return status.error();
  guard.c.reset();
  co_return StreamPtr(std::make_unique<QuicStream>(std::move(connection)));
}

}  // namespace quillnet::engine::proxy
