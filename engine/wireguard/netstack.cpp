/*
 * Turns streams and datagrams into raw IP packets and back, a small TCP/IP endpoint in user space.
 * Incoming packets enter at input(), are checked, reassembled if fragmented, and go by protocol
 * and port to a TCP connection or a UDP socket; outgoing ones pass through sendIp() to the output
 * callback. A TCP connection is shared by the stack's table and the stream handed to the
 * application, and refers back to the stack weakly. Application reads and writes are parked in it
 * and completed by posted handlers as segments, acknowledgements or timeouts arrive. There are no
 * locks, so everything has to run on the stack's executor.
 */
#include "engine/wireguard/netstack.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "engine/wireguard/crypto.h"

namespace quillnet::engine::wireguard {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
// Bounds the unacknowledged and unsent bytes of one connection; a write beyond it waits for
// acknowledgements.
constexpr size_t kSendBufferLimit = 1 << 20;
// 2 MiB shifted right by kReceiveScale is 16384, which fits the 16-bit window field. Raising the
// limit or lowering the scale must keep it below 65536.
constexpr size_t kReceiveBufferLimit = 2 << 20;
constexpr uint8_t kReceiveScale = 7;
constexpr int kMaxRetransmits = 8;
constexpr size_t kUdpQueueLimit = 512;
constexpr size_t kMaxFragmentSets = 64;

// Sequence number comparisons modulo 2^32.
bool seqLt(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }
// The signed difference handles the wrap: 0xfffffff0 against 0x10 gives -32, so the first counts
// as earlier. This holds while the two are less than 2^31 apart.
bool seqLe(uint32_t a, uint32_t b) { return int32_t(a - b) <= 0; }

uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Adds big-endian 16-bit words without folding; an odd last byte counts as the high half of a
// word. Because of that padding, only the last of several chained parts may have an odd length. 64
// KiB of 0xffff words still fit the 32-bit accumulator.
uint32_t sum(std::span<const uint8_t> data, uint32_t acc = 0) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) acc += uint32_t(data[i]) << 8 | data[i + 1];
  if (i < data.size()) acc += uint32_t(data[i]) << 8;
  return acc;
}

// Adds the carries back until none is left: 0x2fffe becomes 0x10000, then 1, and the result is
// 0xfffe. Data that already contains its correct checksum folds to 0, which is what the receive
// paths test for.
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(~acc);
}

std::vector<uint8_t> addressBytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// The caller has to guarantee 4 readable bytes for IPv4 and 16 for IPv6.
asio::ip::address addressFrom(const uint8_t* p, bool v4) {
  if (v4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p, 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, 16);
  return asio::ip::address_v6(b);
}

// Completes an operation later on its own executor. The handler's cancellation hook is removed
// first, so that a later cancellation cannot reach an operation that started after this one.
void complete(const asio::any_io_executor& executor, IoHandler handler, error_code ec, size_t n,
              bool clearSlot = true) {
  if (clearSlot) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
  }
  // Posted rather than called, so that the handler cannot re-enter a connection that is still in
  // the middle of changing its state.
  asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
}

}  // namespace

// Covers the pseudo header (addresses, protocol, length) and then the payload. A sender leaves the
// checksum field zero while calling this; a receiver passes the segment as it came and expects 0.
uint16_t transportChecksum(const asio::ip::address& src, const asio::ip::address& dst,
                           uint8_t protocol, std::span<const uint8_t> payload) {
  auto s = addressBytes(src), d = addressBytes(dst);
  uint32_t acc = sum(s) + sum(d) + protocol + uint32_t(payload.size() & 0xffff) +
                 uint32_t(payload.size() >> 16);
  return fold(sum(payload, acc));
}

// ---- TCP ----

struct Stack::TcpConn : std::enable_shared_from_this<TcpConn> {
  // SynSent waits for the answer to our SYN. The FinWait states and Closing follow when our FIN
  // goes first, CloseWait and LastAck when the peer's does. Closed is final, and fail() is what
  // sets it.
  enum State { SynSent, Established, FinWait1, FinWait2, CloseWait, LastAck, Closing, Closed };

  TcpConn(std::shared_ptr<Stack> s, asio::ip::address l, uint16_t lp, asio::ip::address r,
          uint16_t rp)
      : stack(s),
        executor(s->executor()),
        local(l),
        remote(r),
        localPort(lp),
        remotePort(rp),
        retransmitTimer(s->executor()),
        connectWaiter(s->executor(), Clock::time_point::max()) {
    randomBytes(reinterpret_cast<uint8_t*>(&iss), sizeof iss);
    sndUna = sndNxt = iss;
    // Room for the IP and TCP headers without options: an MTU of 1420 gives 1380 for IPv4 and 1360
    // for IPv6.
    ourMss = uint16_t(s->mtu() - (l.is_v4() ? 40 : 60));
    // 536 is what TCP assumes when the peer names no segment size; its SYN may replace the value.
    mss = std::min<uint16_t>(ourMss, 536);
    cwnd = 10 * size_t(ourMss);
  }

  // Weak, because the stack's table owns the connection; a strong pointer here would keep both
  // alive in a cycle.
  std::weak_ptr<Stack> stack;
  asio::any_io_executor executor;
  asio::ip::address local, remote;
  uint16_t localPort, remotePort;
  State state = SynSent;
  // sndUna is the oldest unacknowledged number, sndNxt the next to send, rcvNxt the next expected.
  // SYN and FIN take one number each although they have no byte in a buffer.
  uint32_t iss = 0, sndUna = 0, sndNxt = 0, rcvNxt = 0;
  size_t sndWnd = 0;
  // Both stay 0 until the peer's SYN shows that it scales windows too.
  uint8_t sndScale = 0, rcvScale = 0;
  uint16_t ourMss = 536, mss = 536;
  // Unacknowledged and unsent bytes; sendBuf[sendHead] is the byte at sndUna.
  std::string sendBuf;
  size_t sendHead = 0;
  // finQueued means no more writes are accepted, finSent that the FIN has its sequence number.
  // readClosed is set once the application has closed its side.
  bool finQueued = false, finSent = false, readClosed = false;
  std::string recvBuf;
  size_t recvHead = 0;
  // Segments that arrived beyond a gap, by their first sequence number. Their bytes count against
  // the receive window.
  std::map<uint32_t, std::string> outOfOrder;
  size_t outOfOrderBytes = 0;
  bool finReceived = false;
  // Stays empty after an orderly end, which readers then see as end of file.
  error_code failure;
  // Congestion control and retransmission.
  size_t cwnd, ssthresh = SIZE_MAX;
  int dupAcks = 0, retransmits = 0;
  milliseconds rto{1000}, srtt{0}, rttvar{0};
  // The one segment being timed, as its sequence number and send time. It is dropped on a
  // retransmission, since an acknowledgement could then belong to either copy.
  std::optional<std::pair<uint32_t, Clock::time_point>> timed;
  asio::steady_timer retransmitTimer;
  bool timerArmed = false;
  int unackedSegments = 0;
  bool ackScheduled = false;
  // Set to expire at the end of time; cancelling it is the signal that connectTcp() waits for.
  asio::steady_timer connectWaiter;
  // Pending application operations.
  std::optional<std::pair<asio::mutable_buffer, IoHandler>> pendingRead;
  std::optional<std::pair<asio::const_buffer, IoHandler>> pendingWrite;
  size_t lastAdvertised = 0;

  size_t buffered() const { return recvBuf.size() - recvHead; }
  // The FIN is taken out because it has a sequence number but no byte in sendBuf. With 3000 bytes
  // stored, sendHead at 1000 and 500 in flight, 1500 are unsent.
  size_t unsent() const {
    return sendBuf.size() - sendHead - size_t(sndNxt - sndUna - finInFlight());
  }
  uint32_t finInFlight() const { return finSent && seqLt(sndUna, sndNxt) ? 1 : 0; }
  size_t inFlight() const { return size_t(sndNxt - sndUna); }
  size_t window() const {
    // Held out-of-order bytes take up room as well, so they and the unread bytes together stay
    // within the limit.
    size_t free = kReceiveBufferLimit - std::min(kReceiveBufferLimit, buffered() + outOfOrderBytes);
    return free;
  }

  void segment(uint8_t flags, uint32_t seq, std::span<const uint8_t> data) {
    auto s = stack.lock();
    if (!s) return;
    bool syn = flags & kSyn;
    // A SYN carries 8 bytes of options: 4 for the segment size, 1 of padding and 3 for the window
    // scale. The total of 28 is a multiple of 4, as the header length field requires.
    size_t headerSize = syn ? 28 : 20;
    std::vector<uint8_t> seg(headerSize + data.size());
    wr16(&seg[0], localPort);
    wr16(&seg[2], remotePort);
    wr32(&seg[4], seq);
    wr32(&seg[8], (flags & kAck) ? rcvNxt : 0);
    seg[12] = uint8_t((headerSize / 4) << 4);
    seg[13] = flags;
    size_t win = window();
    lastAdvertised = win;
    // The window in a SYN is never scaled, so it is capped at 65535 there; later segments carry it
    // shifted by the agreed scale.
    wr16(&seg[14], uint16_t(std::min<size_t>(syn ? win : win >> rcvScale, 0xffff)));
    if (syn) {
      seg[20] = 2;  // MSS
      seg[21] = 4;
      wr16(&seg[22], ourMss);
      seg[24] = 1;  // NOP
      seg[25] = 3;  // window scale
      seg[26] = 3;
      seg[27] = kReceiveScale;
    }
    if (!data.empty()) std::memcpy(&seg[headerSize], data.data(), data.size());
    // Comes last, when all other bytes are in place and the checksum field is still zero.
    wr16(&seg[16], transportChecksum(local, remote, kTcp, seg));
    // Whatever this segment is for, it acknowledges everything up to rcvNxt, so a delayed ACK has
    // nothing left to say.
    if (flags & kAck) {
      unackedSegments = 0;
    }
    s->sendIp(local, remote, kTcp, seg, false);
  }

  void sendAck() { segment(kAck, sndNxt, {}); }

  void armTimer() {
    if (timerArmed) return;
    timerArmed = true;
    retransmitTimer.expires_after(rto);
    // The callback holds a weak pointer, so a waiting timer does not keep a finished connection
    // alive.
    retransmitTimer.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->timerArmed = false;
      if (!ec) self->onTimeout();
    });
  }
  void restartTimer() {
    if (timerArmed) retransmitTimer.cancel();
    timerArmed = false;
    // A timer is needed for unacknowledged data, for an unanswered SYN, and for data held back by
    // a zero window, where nobody else might speak.
    if (inFlight() > 0 || (unsent() > 0 && sndWnd == 0) || state == SynSent) armTimer();
  }

  // Uses iss rather than sndNxt, so that a repeated SYN has the same number as the first.
  void sendSyn() { segment(kSyn, iss, {}); }

  // Sends what the windows allow: new data, then our FIN once all data is out.
  void pump() {
    if (state == SynSent || state == Closed) return;
    size_t limit = std::min(cwnd, std::max<size_t>(sndWnd, 0));
    // With an mss of 1000, a limit of 2500 and 3000 bytes unsent, this sends 1000, 1000 and 500
    // and leaves 500 for a later acknowledgement. PSH marks a segment that empties the buffer.
    while (unsent() > 0 && inFlight() < limit) {
      size_t offset = sendHead + inFlight();
      size_t n = std::min({size_t(mss), unsent(), limit - inFlight()});
      if (!timed) timed.emplace(sndNxt, Clock::now());
      bool last = n == unsent();
      segment(kAck | (last ? kPsh : 0), sndNxt,
              {reinterpret_cast<const uint8_t*>(sendBuf.data()) + offset, n});
      sndNxt += uint32_t(n);
    }
    // The FIN waits until every data byte has been sent, as its number has to follow theirs. Which
    // state comes next depends on whether the peer's FIN has already arrived.
    if (finQueued && !finSent && unsent() == 0) {
      segment(kFin | kAck, sndNxt, {});
      ++sndNxt;
      finSent = true;
      if (state == Established) state = FinWait1;
      if (state == CloseWait) state = LastAck;
    }
    // At a zero window with nothing in flight no acknowledgement is due, so the timer has to
    // trigger the probe that finds out when it reopens.
    if (!timerArmed && (inFlight() > 0 || (unsent() > 0 && sndWnd == 0))) armTimer();
  }

  // Resends one segment from sndUna. With no data in flight it sends one byte into a zero window
  // as a probe, or repeats the FIN, whose number is sndNxt - 1.
  void retransmitFirst() {
    size_t dataInFlight = inFlight() - finInFlight();
    if (dataInFlight > 0 || (sndWnd == 0 && unsent() > 0)) {
      size_t n = std::min<size_t>(mss, std::max<size_t>(dataInFlight, 1));
      n = std::min(n, sendBuf.size() - sendHead);
      segment(kAck, sndUna, {reinterpret_cast<const uint8_t*>(sendBuf.data()) + sendHead, n});
      // The probe byte becomes part of the flight; otherwise its acknowledgement would lie beyond
      // sndNxt and be ignored.
      if (dataInFlight == 0) sndNxt = sndUna + uint32_t(n);  // a window probe
    } else if (finSent) {
      segment(kFin | kAck, sndNxt - 1, {});
    }
  }

  void onTimeout() {
    if (state == Closed) return;
    // Eight timeouts without progress are answered by a resend, the ninth gives up. Starting from
    // 1 s and doubling up to 60 s, that is 243 s after the first transmission.
    if (++retransmits > kMaxRetransmits) {
      fail(asio::error::timed_out);
      return;
    }
    rto = std::min(rto * 2, milliseconds(60000));
    timed.reset();
    if (state == SynSent) {
      sendSyn();
    } else {
      // A timeout is taken as heavy congestion: remember half the flight, but at least two
      // segments, as the threshold and start again from one segment.
      ssthresh = std::max<size_t>(inFlight() / 2, 2 * size_t(mss));
      cwnd = mss;
      retransmitFirst();
    }
    armTimer();
  }

  // The one way into Closed, for errors and, with an empty code, for orderly ends. The state is
  // set first so that the read finished below sends no window update. forgetTcp() drops the
  // table's reference, so the caller must hold one of its own.
  void fail(error_code ec) {
    if (state == Closed) return;
    state = Closed;
    failure = ec;
    retransmitTimer.cancel();
    connectWaiter.cancel();
    finishRead();
    finishWrite();
    if (auto s = stack.lock()) s->forgetTcp(this);
  }

  void finishRead() {
    if (!pendingRead) return;
    auto [buffer, handler] = std::move(*pendingRead);
    pendingRead.reset();
    // Received bytes go out before a failure or the end is reported, so nothing that arrived is
    // lost. If none of the cases applies, the read is parked again.
    if (buffered() > 0) {
      size_t n = std::min(buffer.size(), buffered());
      std::memcpy(buffer.data(), recvBuf.data() + recvHead, n);
      consumeReceived(n);
      complete(executor, std::move(handler), {}, n);
    } else if (failure) {
      complete(executor, std::move(handler), failure, 0);
    } else if (finReceived) {
      complete(executor, std::move(handler), asio::error::eof, 0);
    } else {
      pendingRead.emplace(buffer, std::move(handler));
    }
  }

  void consumeReceived(size_t n) {
    // Measured before the read so that an ACK goes out just when the window crosses two segments.
    // With ourMss 1380 that is a step from below 2760 to 2760 or more; a peer stopped by a small
    // window would otherwise learn of it late.
    size_t before = window();
    recvHead += n;
    // Erasing moves the rest of the buffer, so it waits until over 64 KiB have been consumed and
    // they are more than half of it.
    if (recvHead > (1 << 16) && recvHead * 2 > recvBuf.size()) {
      recvBuf.erase(0, recvHead);
      recvHead = 0;
    }
    // Reopen a window that had closed below one segment.
    if (state != Closed && before < 2 * size_t(ourMss) && window() >= 2 * size_t(ourMss)) {
      sendAck();
    }
  }

  void finishWrite() {
    if (!pendingWrite) return;
    auto [buffer, handler] = std::move(*pendingWrite);
    pendingWrite.reset();
    if (failure || finQueued) {
      complete(executor, std::move(handler), failure ? failure : asio::error::broken_pipe, 0);
      return;
    }
    // sendBuf keeps bytes until they are acknowledged, so a slow peer fills it and the write stays
    // parked until input() frees some room.
    size_t space = kSendBufferLimit - std::min(kSendBufferLimit, sendBuf.size() - sendHead);
    if (space == 0) {
      pendingWrite.emplace(buffer, std::move(handler));
      return;
    }
    // May take less than the whole buffer; the handler gets the number of bytes copied, and the
    // caller writes the rest.
    size_t n = std::min(space, buffer.size());
    sendBuf.append(static_cast<const char*>(buffer.data()), n);
    pump();
    complete(executor, std::move(handler), {}, n);
  }

  void scheduleAck() {
    // Every second segment is acknowledged at once. A single one waits for a posted callback, and
    // if data goes out before that runs, it carries the ACK and the callback sends nothing.
    if (++unackedSegments >= 2) {
      sendAck();
      return;
    }
    if (ackScheduled) return;
    ackScheduled = true;
    asio::post(executor, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->ackScheduled = false;
      if (self->unackedSegments > 0 && self->state != Closed) self->sendAck();
    });
  }

  void updateRtt(milliseconds sample) {
    // A first sample of 100 ms gives srtt 100, rttvar 50 and a timeout of 300 ms. A second of 60
    // ms gives rttvar 47, srtt 95 and 283 ms. The timeout stays between 200 ms and 60 s.
    if (srtt.count() == 0) {
      srtt = sample;
      rttvar = sample / 2;
    } else {
      auto diff = srtt > sample ? srtt - sample : sample - srtt;
      rttvar = (3 * rttvar + diff) / 4;
      srtt = (7 * srtt + sample) / 8;
    }
    rto = std::clamp(srtt + std::max(milliseconds(10), 4 * rttvar), milliseconds(200),
                     milliseconds(60000));
  }

  // Handles one checked segment in a fixed order: reset, handshake, acknowledgement, data, FIN,
  // and at last pump(), which uses the window the acknowledgement may have opened. Several steps
  // can close the connection and must return right after that.
  void input(uint8_t flags, uint32_t seq, uint32_t ack, size_t win, std::span<const uint8_t> opts,
             std::span<const uint8_t> data) {
    if (flags & kRst) {
      // During the handshake a reset counts if it acknowledges our SYN, later if its number lies
      // in the receive window. The separate test for rcvNxt lets one through even when the window
      // is zero.
      bool acceptable =
          state == SynSent
              ? (flags & kAck) && ack == iss + 1
              : seq == rcvNxt || (seqLe(rcvNxt, seq) && seqLt(seq, rcvNxt + uint32_t(window())));
      if (acceptable) {
        fail(state == SynSent ? asio::error::connection_refused : asio::error::connection_reset);
      }
      return;
    }
    if (state == SynSent) {
      if (!(flags & kSyn) || !(flags & kAck) || ack != iss + 1) {
        // An ACK for something we did not send gets a reset with the number it named; the attempt
        // itself goes on.
        if (flags & kAck) segment(kRst, ack, {});
        return;
      }
      bool scaled = false;
      for (size_t i = 0; i < opts.size();) {
        uint8_t kind = opts[i];
        if (kind == 0) break;
        if (kind == 1) {
          ++i;
          continue;
        }
        // Option lengths include their two leading bytes. A length below 2 would stop the loop
        // from advancing, and one past the end would read beyond the options, so both end the
        // parsing.
        if (i + 1 >= opts.size() || opts[i + 1] < 2 || i + opts[i + 1] > opts.size()) break;
        if (kind == 2 && opts[i + 1] == 4) mss = std::min(ourMss, rd16(&opts[i + 2]));
        if (kind == 3 && opts[i + 1] == 3) {
          // 14 is the largest shift that TCP allows.
          sndScale = std::min<uint8_t>(opts[i + 2], 14);
          scaled = true;
        }
        i += opts[i + 1];
      }
      // Scaling counts only if both SYNs offered it. Otherwise rcvScale stays 0 too, and segment()
      // advertises at most 65535.
      if (scaled) {
        rcvScale = kReceiveScale;
      } else {
        sndScale = 0;
      }
      rcvNxt = seq + 1;
      sndUna = ack;
      sndWnd = win;  // never scaled in a SYN
      state = Established;
      retransmits = 0;
      if (timed) {
        updateRtt(std::chrono::duration_cast<milliseconds>(Clock::now() - timed->second));
        timed.reset();
      }
      restartTimer();
      sendAck();
      // Wakes connectTcp(), which looks at the state to tell success from failure.
      connectWaiter.cancel();
      return;
    }
    if (state == Closed) return;
    if (!(flags & kAck)) return;

    // Acknowledgement.
    if (seqLt(sndUna, ack) && seqLe(ack, sndNxt)) {
      // With 500 data bytes and our FIN in flight, a full acknowledgement covers 501 numbers, of
      // which 500 are bytes to release from sendBuf.
      size_t acked = size_t(ack - sndUna);
      bool finAcked = finSent && ack == sndNxt;
      size_t dataAcked = acked - (finAcked ? 1 : 0);
      sendHead += std::min(dataAcked, sendBuf.size() - sendHead);
      if (sendHead > (1 << 16) && sendHead * 2 > sendBuf.size()) {
        sendBuf.erase(0, sendHead);
        sendHead = 0;
      }
      sndUna = ack;
      if (timed && seqLt(timed->first, ack)) {
        updateRtt(std::chrono::duration_cast<milliseconds>(Clock::now() - timed->second));
        timed.reset();
      }
      retransmits = 0;
      if (dupAcks >= 3) {
        cwnd = std::max(ssthresh, size_t(mss));  // leaving fast recovery
      } else if (cwnd < ssthresh) {
        // Slow start: up to one mss more for each acknowledgement. Past ssthresh the growth is mss
        // * mss / cwnd, so 1000-byte segments and a cwnd of 10000 add 100 bytes each time, about
        // one segment per round trip.
        cwnd += std::min(acked, size_t(mss));
      } else {
        cwnd += std::max<size_t>(1, size_t(mss) * mss / cwnd);
      }
      dupAcks = 0;
      sndWnd = win << sndScale;
      restartTimer();
      if (finAcked) {
        if (state == FinWait1) state = FinWait2;
        // Our FIN is acknowledged and the peer's has been received, so both directions are done.
        // The empty code marks an orderly end.
        if (state == Closing || state == LastAck) {
          fail({});
          return;
        }
      }
      if (pendingWrite) finishWrite();
    } else if (ack == sndUna) {
      size_t newWnd = win << sndScale;
      // A pure ACK that repeats the number and the window while data is in flight hints at a lost
      // segment. A changed window means an update instead and is not counted.
      if (data.empty() && !(flags & kFin) && newWnd == sndWnd && inFlight() > 0) {
        if (++dupAcks == 3) {
          // With ten 1000-byte segments in flight, ssthresh becomes 5000 and cwnd 8000, the extra
          // three standing for the segments that caused the duplicates. Each further duplicate
          // adds one more.
          ssthresh = std::max<size_t>(inFlight() / 2, 2 * size_t(mss));
          cwnd = ssthresh + 3 * size_t(mss);
          timed.reset();
          retransmitFirst();
        } else if (dupAcks > 3) {
          cwnd += mss;
        }
      }
      sndWnd = newWnd;
    }

    // Data.
    bool outOfOrderArrived = false;
    if (!data.empty()) {
      if (readClosed) {
        // Nobody will read this: tell the peer, as a closed socket would.
        segment(kRst | kAck, sndNxt, {});
        fail({});
        return;
      }
      if (seqLt(seq, rcvNxt)) {
        // Cuts off what was received before: with rcvNxt 1000, a segment of 300 bytes from 900
        // loses its first 100 and then starts at 1000.
        size_t old = size_t(rcvNxt - seq);
        if (old >= data.size()) {
          sendAck();  // a retransmission of what we have
          data = {};
        } else {
          data = data.subspan(old);
          seq = rcvNxt;
        }
      }
      if (!data.empty() && seq == rcvNxt) {
        // Bytes beyond the window are not taken and not acknowledged, so the peer has to send them
        // again.
        size_t take = std::min(data.size(), window());
        recvBuf.append(reinterpret_cast<const char*>(data.data()), take);
        rcvNxt += uint32_t(take);
        // Segments that were waiting for this one.
        for (auto it = outOfOrder.begin(); it != outOfOrder.end();) {
          // Stops at the next gap. With rcvNxt 1500, a held segment of 300 bytes from 1400 skips
          // 100, adds 200 and moves rcvNxt to 1700.
          uint32_t s = it->first;
          const std::string& bytes = it->second;
          if (seqLt(rcvNxt, s)) break;
          size_t skip = size_t(rcvNxt - s);
          if (skip < bytes.size()) {
            recvBuf.append(bytes, skip, std::string::npos);
            rcvNxt += uint32_t(bytes.size() - skip);
          }
          outOfOrderBytes -= bytes.size();
          it = outOfOrder.erase(it);
        }
        if (pendingRead) finishRead();
      } else if (!data.empty() && seqLt(rcvNxt, seq) &&
                 size_t(seq - rcvNxt) + data.size() <= window()) {
        // A repeat with the same start is not stored again, and its bytes must not be counted
        // twice.
        if (outOfOrder.emplace(seq, std::string(data.begin(), data.end())).second) {
          outOfOrderBytes += data.size();
        }
        outOfOrderArrived = true;
      }
    }
    // Counts only when everything before it has been received. A FIN beyond a gap is not
    // remembered; the peer has to repeat it.
    if ((flags & kFin) && !finReceived && seq + uint32_t(data.size()) == rcvNxt) {
      ++rcvNxt;
      finReceived = true;
      if (state == Established) state = CloseWait;
      if (state == FinWait1) state = Closing;
      sendAck();
      if (pendingRead) finishRead();
      // Our FIN was acknowledged earlier, so the peer's completes the close.
      if (state == FinWait2) {
        fail({});
        return;
      }
    } else if (outOfOrderArrived) {
      sendAck();  // a duplicate ACK drives the peer's fast retransmit
    } else if (!data.empty()) {
      scheduleAck();
    }
    pump();
  }
};

// The application's side of a connection.
class StackStream final : public Stream {
 public:
  explicit StackStream(std::shared_ptr<Stack::TcpConn> conn) : conn_(std::move(conn)) {}
  ~StackStream() override { close(); }
  executor_type get_executor() override { return conn_->executor; }

  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    begin(&Stack::TcpConn::pendingRead, &Stack::TcpConn::finishRead, buffer, std::move(handler));
  }

  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    begin(&Stack::TcpConn::pendingWrite, &Stack::TcpConn::finishWrite, buffer, std::move(handler));
  }

  void close() override {
    auto& c = *conn_;
    // Comes first, so that parked operations end with operation_aborted and not with whatever code
    // the close would give them.
    abortPending();
    if (c.state == Stack::TcpConn::Closed) return;
    c.readClosed = true;
    if (c.buffered() > 0) {
      // Unread data: an abortive close, as sockets do.
      c.segment(kRst | kAck, c.sndNxt, {});
      c.fail({});
      return;
    }
    // Data already accepted is still sent, followed by the FIN. The stack's table keeps the
    // connection alive for that after this object is gone.
    shutdownWrite();
  }

  void shutdownWrite() override {
    auto& c = *conn_;
    if (c.state == Stack::TcpConn::Closed || c.finQueued) return;
    // Ends only the sending direction; reads continue until the peer's FIN.
    c.finQueued = true;
    c.pump();
  }

 private:
  // One read or one write at a time; a cancelled one completes with operation_aborted.
  template <class Buffer>
  void begin(std::optional<std::pair<Buffer, IoHandler>> Stack::TcpConn::*pending,
             void (Stack::TcpConn::*finish)(), Buffer buffer, IoHandler handler) {
    auto& c = *conn_;
    if (c.*pending) {
      complete(conn_->executor, std::move(handler), asio::error::in_progress, 0);
      return;
    }
    // Without this, an empty read would wait for data it has no room for.
    if (buffer.size() == 0) {
      complete(conn_->executor, std::move(handler), {}, 0);
      return;
    }
    // The hook has to be in place before the operation is tried below: if it finishes at once,
    // complete() removes the hook again.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(conn_), pending](asio::cancellation_type) {
        auto conn = weak.lock();
        if (!conn || !((*conn).*pending)) return;
        auto h = std::move(((*conn).*pending)->second);
        ((*conn).*pending).reset();
        // The slot is left alone here, because clearing it would destroy this lambda while it
        // runs.
        complete(conn->executor, std::move(h), asio::error::operation_aborted, 0, false);
      });
    }
    (c.*pending).emplace(buffer, std::move(handler));
    (c.*finish)();
  }
  void abortPending() {
    auto& c = *conn_;
    if (c.pendingRead) {
      auto h = std::move(c.pendingRead->second);
      c.pendingRead.reset();
      complete(conn_->executor, std::move(h), asio::error::operation_aborted, 0);
    }
    if (c.pendingWrite) {
      auto h = std::move(c.pendingWrite->second);
      c.pendingWrite.reset();
      complete(conn_->executor, std::move(h), asio::error::operation_aborted, 0);
    }
  }
  std::shared_ptr<Stack::TcpConn> conn_;
};

// ---- UDP ----

struct Stack::UdpSocket final : PacketConn {
  UdpSocket(std::shared_ptr<Stack> s, uint16_t p, NameResolver r)
      : stack(s), executor(s->executor()), port(p), resolve(std::move(r)) {}
  ~UdpSocket() override { close(); }

  awaitable<Result<std::size_t>> receiveFrom(asio::mutable_buffer buffer,
                                             Destination& from) override {
    // Waits in a loop, since a wake-up may come from close(), from a cancellation or from a
    // datagram that another reader has taken. Datagrams queued before close() can still be read.
    while (queue.empty()) {
      if (closed) co_return Error("socket closed");
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return Error("operation canceled");
      auto waiter = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
      waiters.push_back(waiter);
      co_await waiter->async_wait(kUseAwaitable);
      std::erase(waiters, waiter);
    }
    auto item = std::move(queue.front());
    queue.pop_front();
    // A datagram longer than the buffer is cut off and its rest dropped.
    size_t n = std::min(buffer.size(), item.first.size());
    std::memcpy(buffer.data(), item.first.data(), n);
    from = item.second;
    co_return n;
  }

  awaitable<Status> sendTo(asio::const_buffer buffer, const Destination& to) override {
    if (closed) co_return Error("socket closed");
    error_code ec;
    auto dst = asio::ip::make_address(to.host, ec);
    if (ec) {
      auto found = co_await resolve(to.host);
      if (!found.ok()) co_return found.error();
      // Takes the first address found; a successful lookup has to return at least one.
      dst = found->front();
    }
    auto s = stack.lock();
    // Checked again because close() may have run while the name was being resolved.
    if (!s || closed) co_return Error("socket closed");
    auto src = s->localFor(dst);
    if (!src.ok()) co_return src.error();
    // 65535 less 20 bytes of IPv4 header and 8 of UDP header.
    if (buffer.size() > 65507) co_return Error("datagram too large");
    std::vector<uint8_t> dgram(8 + buffer.size());
    wr16(&dgram[0], port);
    wr16(&dgram[2], to.port);
    wr16(&dgram[4], uint16_t(dgram.size()));
    std::memcpy(&dgram[8], buffer.data(), buffer.size());
    uint16_t check = transportChecksum(*src, dst, kUdp, dgram);
    // A zero in this field means that no checksum was computed, so a computed zero is sent as
    // 0xffff, which is equal in this arithmetic.
    wr16(&dgram[6], check == 0 ? 0xffff : check);
    s->sendIp(*src, dst, kUdp, dgram, true);
    co_return Status();
  }

  void close() override {
    if (closed) return;
    closed = true;
    for (auto& w : waiters) w->cancel();
    // The stack's table holds a plain pointer to this socket, so the entry must go before the
    // object does; the destructor calls close() for that reason.
    if (auto s = stack.lock()) s->forgetUdp(port);
  }

  void push(std::span<const uint8_t> data, Destination from) {
    // A reader that falls behind loses the newest datagrams, as UDP permits, and memory stays
    // bounded.
    if (queue.size() >= kUdpQueueLimit) return;
    queue.emplace_back(std::vector<uint8_t>(data.begin(), data.end()), std::move(from));
    for (auto& w : waiters) w->cancel();
  }

  std::weak_ptr<Stack> stack;
  asio::any_io_executor executor;
  uint16_t port;
  NameResolver resolve;
  bool closed = false;
  std::deque<std::pair<std::vector<uint8_t>, Destination>> queue;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

// ---- the stack ----

std::shared_ptr<Stack> Stack::create(asio::any_io_executor executor,
                                     std::vector<asio::ip::address> locals, uint32_t mtu,
                                     Output output) {
  // connectTcp() and openUdp() use shared_from_this(), so a stack has to be owned by a shared_ptr.
  return std::shared_ptr<Stack>(
      new Stack(std::move(executor), std::move(locals), mtu, std::move(output)));
}

Stack::Stack(asio::any_io_executor executor, std::vector<asio::ip::address> locals, uint32_t mtu,
             Output output)
    : executor_(std::move(executor)),
      locals_(std::move(locals)),
      mtu_(std::clamp<uint32_t>(mtu, 576, 65535)),
      output_(std::move(output)) {}

Stack::~Stack() { close(); }

void Stack::close() {
  if (closed_) return;
  closed_ = true;
  // Loops over a copy, since fail() erases the connection from tcp_ through forgetTcp(). The
  // sockets below need the same.
  auto conns = tcp_;
  for (auto& [key, conn] : conns) conn->fail(asio::error::operation_aborted);
  tcp_.clear();
  auto sockets = udp_;
  for (auto& [port, socket] : sockets) socket->close();
  udp_.clear();
}

Result<asio::ip::address> Stack::localFor(const asio::ip::address& to) const {
  for (const auto& a : locals_) {
    // The first local address of the destination's family serves as the source.
    if (a.is_v4() == to.is_v4()) return a;
  }
  return errorf("no local address for {}", to.to_string());
}

uint16_t Stack::freePort(bool tcp) {
  for (;;) {
    uint16_t port;
    randomBytes(reinterpret_cast<uint8_t*>(&port), sizeof port);
    // Maps a random number into 49152 to 65535: 20000 leaves 3616 and becomes 52768. The loop ends
    // when it hits a free port, so the range must not be fully in use.
    port = uint16_t(49152 + port % 16384);
    bool used = tcp ? std::any_of(tcp_.begin(), tcp_.end(),
                                  [&](const auto& e) { return std::get<2>(e.first) == port; })
                    : udp_.contains(port);
    if (!used) return port;
  }
}

void Stack::output(std::vector<uint8_t> packet) {
  if (!closed_) output_(std::move(packet));
}

void Stack::sendIp(const asio::ip::address& src, const asio::ip::address& dst, uint8_t protocol,
                   std::span<const uint8_t> payload, bool mayFragment) {
  bool v4 = src.is_v4();
  size_t header = v4 ? 20 : 40;
  auto s = addressBytes(src), d = addressBytes(dst);
  auto build = [&](std::span<const uint8_t> part, size_t offset, bool more, bool fragmented) {
    std::vector<uint8_t> p;
    if (v4) {
      p.resize(20 + part.size());
      p[0] = 0x45;
      wr16(&p[2], uint16_t(p.size()));
      wr16(&p[4], uint16_t(nextId_));
      // A whole packet has the don't-fragment bit set. A fragment has its offset in units of 8
      // bytes, plus 0x2000 if more follow: offset 1400 is stored as 175.
      uint16_t frag = fragmented ? uint16_t((more ? 0x2000 : 0) | (offset / 8)) : 0x4000;
      wr16(&p[6], frag);
      p[8] = 64;
      p[9] = protocol;
      std::memcpy(&p[12], s.data(), 4);
      std::memcpy(&p[16], d.data(), 4);
      // Computed last, while the checksum field itself is still zero.
      wr16(&p[10], fold(sum(std::span<const uint8_t>(p.data(), 20))));
      std::memcpy(&p[20], part.data(), part.size());
    } else {
      size_t ext = fragmented ? 8 : 0;
      p.resize(40 + ext + part.size());
      p[0] = 0x60;
      wr16(&p[4], uint16_t(ext + part.size()));
      // 44 announces a fragment header, which then names the real protocol in its first byte.
      p[6] = fragmented ? 44 : protocol;
      p[7] = 64;
      std::memcpy(&p[8], s.data(), 16);
      std::memcpy(&p[24], d.data(), 16);
      if (fragmented) {
        p[40] = protocol;
        // The offset is a multiple of 8, so its low bits are free and the lowest one says whether
        // more follow.
        wr16(&p[42], uint16_t(offset | (more ? 1 : 0)));
        wr32(&p[44], nextId_);
      }
      std::memcpy(&p[40 + ext], part.data(), part.size());
    }
    output(std::move(p));
  };
  if (header + payload.size() <= mtu_ || !mayFragment) {
    build(payload, 0, false, false);
  } else {
    // The payload goes out in pieces of a multiple of 8 bytes that fit the MTU.
    size_t chunk = (mtu_ - header - (v4 ? 0 : 8)) & ~size_t(7);
    // At an MTU of 1420 a piece holds 1400 bytes for IPv4 and 1368 for IPv6. An IPv4 payload of
    // 3000 leaves as 1400, 1400 and 200.
    for (size_t offset = 0; offset < payload.size(); offset += chunk) {
      size_t n = std::min(chunk, payload.size() - offset);
      build(payload.subspan(offset, n), offset, offset + n < payload.size(), true);
    }
  }
  // Raised after the loop, so that all fragments of one packet share an id, by which the receiver
  // joins them.
  ++nextId_;
}

void Stack::input(std::span<const uint8_t> p) {
  if (closed_ || p.empty()) return;
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20) return;
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    size_t total = rd16(&p[2]);
    // The total may be smaller than what arrived, as packets can be padded; the padding is cut off
    // below.
    if (ihl < 20 || total < ihl || total > p.size()) return;
    if (fold(sum(p.first(ihl))) != 0) return;
    auto src = addressFrom(&p[12], true), dst = addressFrom(&p[16], true);
    uint16_t frag = rd16(&p[6]);
    auto payload = p.subspan(ihl, total - ihl);
    size_t offset = size_t(frag & 0x1fff) * 8;
    bool more = frag & 0x2000;
    // The first fragment has the "more" bit, the last a nonzero offset, those between have both. A
    // packet with neither is whole.
    if (offset != 0 || more) {
      reassemble(src, dst, p[9], rd16(&p[4]), offset, more, payload);
      return;
    }
    deliver(src, dst, p[9], payload);
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40) return;
    size_t total = 40 + rd16(&p[4]);
    if (total > p.size()) return;
    auto src = addressFrom(&p[8], false), dst = addressFrom(&p[24], false);
    uint8_t next = p[6];
    auto payload = p.subspan(40, total - 40);
    // The fragment header is the one extension header understood here. Any other reaches deliver()
    // as an unknown protocol and is ignored.
    if (next == 44) {
      if (payload.size() < 8) return;
      uint16_t off = rd16(&payload[2]);
      reassemble(src, dst, payload[0], rd32(&payload[4]), off & 0xfff8, off & 1,
                 payload.subspan(8));
      return;
    }
    deliver(src, dst, next, payload);
  }
}

void Stack::reassemble(const asio::ip::address& src, const asio::ip::address& dst, uint8_t protocol,
                       uint32_t id, size_t offset, bool more, std::span<const uint8_t> data) {
  auto now = Clock::now();
  // Old sets are swept whenever a fragment arrives, so no timer is needed.
  std::erase_if(fragments_,
                [&](const auto& e) { return now - e.second.started > std::chrono::seconds(30); });
  auto key = std::make_tuple(src, dst, protocol, id);
  // At the limit no new set is started, but sets already begun can still be completed.
  if (!fragments_.contains(key) && fragments_.size() >= kMaxFragmentSets) return;
  auto& set = fragments_[key];
  if (set.parts.empty()) set.started = now;
  if (offset + data.size() > 65535) {
    fragments_.erase(key);
    return;
  }
  set.parts[offset] = std::vector<uint8_t>(data.begin(), data.end());
  // Only the last fragment reveals the full length; until it arrives total stays 0 and nothing is
  // joined.
  if (!more) set.total = offset + data.size();
  if (set.total == 0) return;
  // Walks the parts by rising offset. Parts at 0 and 1400 of 1400 bytes each cover 2800, so a
  // total of 3000 keeps waiting.
  size_t covered = 0;
  for (const auto& [at, bytes] : set.parts) {
    if (at > covered) return;  // a hole remains
    covered = std::max(covered, at + bytes.size());
  }
  if (covered < set.total) return;
  std::vector<uint8_t> whole(set.total);
  for (const auto& [at, bytes] : set.parts) {
    size_t n = std::min(bytes.size(), set.total - std::min(at, set.total));
    std::memcpy(whole.data() + at, bytes.data(), n);
  }
  // Erased before delivery; the joined bytes live in their own vector.
  fragments_.erase(key);
  deliver(src, dst, protocol, whole);
}

void Stack::deliver(const asio::ip::address& src, const asio::ip::address& dst, uint8_t protocol,
                    std::span<const uint8_t> payload) {
  if (std::find(locals_.begin(), locals_.end(), dst) == locals_.end()) return;
  if (protocol == kTcp) inputTcp(src, dst, payload);
  if (protocol == kUdp) inputUdp(src, dst, payload);
}

void Stack::inputTcp(const asio::ip::address& src, const asio::ip::address& dst,
                     std::span<const uint8_t> seg) {
  if (seg.size() < 20 || transportChecksum(src, dst, kTcp, seg) != 0) return;
  size_t offset = size_t(seg[12] >> 4) * 4;
  if (offset < 20 || offset > seg.size()) return;
  uint16_t srcPort = rd16(&seg[0]), dstPort = rd16(&seg[2]);
  uint32_t seq = rd32(&seg[4]), ack = rd32(&seg[8]);
  uint8_t flags = seg[13];
  size_t win = rd16(&seg[14]);
  auto it = tcp_.find({src, srcPort, dstPort});
  if (it == tcp_.end()) {
    // A reset is not answered with a reset, or two ends could go on forever.
    if (flags & kRst) return;
    // No such connection: refuse, as a closed port does.
    std::vector<uint8_t> rst(20);
    wr16(&rst[0], dstPort);
    wr16(&rst[2], srcPort);
    // SYN and FIN count one number each, so a bare SYN with number 1000 is refused with
    // acknowledgement 1001. If the segment had an ACK, its number becomes the reset's own sequence
    // number instead.
    size_t len = seg.size() - offset + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
    wr32(&rst[4], (flags & kAck) ? ack : 0);
    wr32(&rst[8], seq + uint32_t(len));
    rst[12] = 5 << 4;
    rst[13] = (flags & kAck) ? kRst : (kRst | kAck);
    wr16(&rst[16], transportChecksum(dst, src, kTcp, rst));
    sendIp(dst, src, kTcp, rst, false);
    return;
  }
  auto conn = it->second;  // input may remove it from the table
  conn->input(flags, seq, ack, win, seg.subspan(20, offset - 20), seg.subspan(offset));
}

void Stack::inputUdp(const asio::ip::address& src, const asio::ip::address& dst,
                     std::span<const uint8_t> d) {
  if (d.size() < 8) return;
  size_t length = rd16(&d[4]);
  if (length < 8 || length > d.size()) return;
  d = d.first(length);
  // A zero checksum means that the sender computed none, so there is nothing to verify.
  if (rd16(&d[6]) != 0 && transportChecksum(src, dst, kUdp, d) != 0) return;
  auto it = udp_.find(rd16(&d[2]));
  if (it == udp_.end()) return;
  it->second->push(d.subspan(8), Destination{src.to_string(), rd16(&d[0])});
}

void Stack::forgetTcp(TcpConn* conn) {
  auto it = tcp_.find({conn->remote, conn->remotePort, conn->localPort});
  // The pointer is compared too, so that a connection can remove no entry but its own.
  if (it != tcp_.end() && it->second.get() == conn) tcp_.erase(it);
}

void Stack::forgetUdp(uint16_t port) { udp_.erase(port); }

awaitable<Result<StreamPtr>> Stack::connectTcp(asio::ip::address to, uint16_t port,
                                               milliseconds timeout) {
  if (closed_) co_return Error("tunnel closed");
  auto local = localFor(to);
  if (!local.ok()) co_return local.error();
  uint16_t localPort = freePort(true);
  auto conn = std::make_shared<TcpConn>(shared_from_this(), *local, localPort, to, port);
  // Entered before the SYN goes out, so that an answer finds the connection.
  tcp_[{to, port, localPort}] = conn;
  conn->timed.emplace(conn->iss, Clock::now());
  conn->sendSyn();
  conn->sndNxt = conn->iss + 1;
  conn->armTimer();
  asio::steady_timer deadline(executor_, timeout);
  deadline.async_wait([weak = std::weak_ptr(conn)](error_code ec) {
    // A cancelled deadline arrives with an error and does nothing, as does one that fires after
    // the handshake has ended.
    if (auto c = weak.lock(); c && !ec && c->state == TcpConn::SynSent) {
      c->fail(asio::error::timed_out);
    }
  });
  // If the outcome is already known, the cancel has happened and a wait started now would not end.
  if (conn->state == TcpConn::SynSent) {
    co_await conn->connectWaiter.async_wait(kUseAwaitable);
  }
  deadline.cancel();
  if (conn->state == TcpConn::Established) {
    co_return StreamPtr(std::make_unique<StackStream>(conn));
  }
  std::string target = Destination{to.to_string(), port}.str();
  if (conn->failure == asio::error::connection_refused) {
    co_return errorf("connect to {}: connection refused", target);
  }
  if (conn->failure == asio::error::timed_out) co_return errorf("connect to {} timed out", target);
  // The wait ended without an answer or a timeout, so the attempt is given up and its table entry
  // removed.
  if (conn->state == TcpConn::SynSent) conn->fail(asio::error::operation_aborted);
  co_return errorf("connect to {}: {}", target, conn->failure.message());
}

Result<PacketConnPtr> Stack::openUdp(NameResolver resolve) {
  if (closed_) return Error("tunnel closed");
  uint16_t port = freePort(false);
  auto socket = std::make_unique<UdpSocket>(shared_from_this(), port, std::move(resolve));
  // The caller owns the socket; this entry is just for finding it and lasts until the socket is
  // closed.
  udp_[port] = socket.get();
  return PacketConnPtr(std::move(socket));
}

}  // namespace quillnet::engine::wireguard
