#pragma once

// A small user-space IPv4/IPv6 stack for the tunnel's local addresses: TCP client connections
// (handshake, retransmission with RTT-based time-outs, fast retransmit, window scaling, MSS from
// the MTU, slow start and congestion avoidance) and UDP sockets, with IP fragmentation for
// datagrams above the MTU and reassembly of fragments. One stack per tunnel; it runs on one
// executor and is not thread-safe.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "engine/asio.h"
#include "engine/stream.h"

namespace quillnet::engine::wireguard {

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // Hands one IP packet to the tunnel; false when nothing takes its destination.
  using Output = std::function<bool(std::vector<uint8_t> packet)>;

  static std::shared_ptr<Stack> create(asio::any_io_executor executor,
                                       std::vector<asio::ip::address> locals, uint32_t mtu,
                                       Output output);
  ~Stack();

  // One IP packet from the tunnel.
  void input(std::span<const uint8_t> packet);
  // Errors: "no local address for <addr>", "connection refused", "connect to <addr> timed out".
  awaitable<Result<StreamPtr>> connectTcp(asio::ip::address to, uint16_t port,
                                          std::chrono::milliseconds timeout);
  // A UDP socket on an ephemeral port of the local addresses; names in destinations are looked up
  // with `resolve`.
  Result<PacketConnPtr> openUdp(NameResolver resolve);
  // Aborts every connection and socket. Idempotent.
  void close();

  // The local address used towards `to`.
  Result<asio::ip::address> localFor(const asio::ip::address& to) const;
  uint32_t mtu() const { return mtu_; }
  asio::any_io_executor executor() const { return executor_; }

  struct TcpConn;
  struct UdpSocket;
  // Internal to the stack's sources.
  void output(std::vector<uint8_t> packet);
  void sendIp(const asio::ip::address& src, const asio::ip::address& dst, uint8_t protocol,
              std::span<const uint8_t> payload, bool mayFragment);
  void forgetTcp(TcpConn* conn);
  void forgetUdp(uint16_t port);

 private:
  Stack(asio::any_io_executor executor, std::vector<asio::ip::address> locals, uint32_t mtu,
        Output output);
  void deliver(const asio::ip::address& src, const asio::ip::address& dst, uint8_t protocol,
               std::span<const uint8_t> payload);
  void inputTcp(const asio::ip::address& src, const asio::ip::address& dst,
                std::span<const uint8_t> segment);
  void inputUdp(const asio::ip::address& src, const asio::ip::address& dst,
                std::span<const uint8_t> datagram);
  void reassemble(const asio::ip::address& src, const asio::ip::address& dst, uint8_t protocol,
                  uint32_t id, size_t offset, bool more, std::span<const uint8_t> data);
  uint16_t freePort(bool tcp);

  struct Fragments {
    std::map<size_t, std::vector<uint8_t>> parts;
    size_t total = 0;  // known once the last fragment arrived
    std::chrono::steady_clock::time_point started;
  };

  asio::any_io_executor executor_;
  std::vector<asio::ip::address> locals_;
  uint32_t mtu_;
  Output output_;
  bool closed_ = false;
  uint32_t nextId_ = 1;
  std::map<std::tuple<asio::ip::address, uint16_t, uint16_t>, std::shared_ptr<TcpConn>> tcp_;
  std::map<uint16_t, UdpSocket*> udp_;
  std::map<std::tuple<asio::ip::address, asio::ip::address, uint8_t, uint32_t>, Fragments>
      fragments_;
};

// The one's-complement sum of RFC 1071 over the pseudo-header and the payload.
uint16_t transportChecksum(const asio::ip::address& src, const asio::ip::address& dst,
                           uint8_t protocol, std::span<const uint8_t> payload);

}  // namespace quillnet::engine::wireguard
