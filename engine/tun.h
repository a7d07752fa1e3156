#pragma once

// The operating-system side of traffic capture: the TUN device, the routes and rules that send
// the machine's traffic into it, and the marking of the engine's own sockets so that they escape
// it. Linux in tun_linux.cpp, Windows in tun_windows.cpp, behind the same functions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "engine/asio.h"
#include "engine/packet.h"

namespace quillnet::engine {

struct TunConfig {
  std::string name;
  packet::Ipv4 address = 0;
  int prefix = 0;
  uint32_t mtu = 1500;
  bool autoRoute = false;
  // Nothing may leave around the device while it is up: no bypass for local networks, and IPv6
  // is captured too (and dropped, as the device carries IPv4 only).
  bool strictRoute = false;
};

// One packet as the device handed it over. With segmentation offload a TCP packet may be a
// super-packet of up to 64 KiB, and its transport checksum may be left for the kernel to finish.
struct TunPacket {
  std::span<uint8_t> data;
  packet::Checksum checksum = packet::Checksum::Full;
};

// An open TUN device with its address, MTU and link up. The device disappears when the object
// is destroyed (and, as it is not persistent, when the process ends in any way).
class TunDevice {
 public:
  // A read buffer of this size holds any packet with the device's framing.
  static constexpr size_t kReadBufferSize = 65536 + 64;

  virtual ~TunDevice() = default;
  // Completes once packets are waiting for read(), or with an error once the device is closed
  // (destroying the device ends a wait in progress with operation_aborted). One wait at a time,
  // on the loop the device was opened for.
  virtual awaitable<error_code> waitReadable() = 0;
  virtual int index() const = 0;
  virtual const std::string& name() const = 0;
  // Reads one packet into `buffer`; nullopt when none is waiting. A packet too short to read
  // comes back empty.
  virtual std::optional<TunPacket> read(std::span<uint8_t> buffer) = 0;
  // Sends back a packet that read() returned, rewritten in place and possibly shortened, keeping
  // its offload framing (which sits in the buffer right before it). A full queue drops it.
  virtual void writeBack(const TunPacket& packet) = 0;
  // Sends a packet built here, with complete checksums.
  virtual void write(std::span<const uint8_t> packet) = 0;
};
Result<std::unique_ptr<TunDevice>> openTun(asio::any_io_executor executor, const TunConfig& config);

// Routes and rules that send the machine's traffic into the device, except the engine's own
// marked sockets. Everything is removed at destruction. What a process that ended without
// closing leaves behind only points at a table that is empty once the device is gone, so it
// never cuts the host off; installing clears it first.
class AutoRoute {
 public:
  virtual ~AutoRoute() = default;
};
Result<std::unique_ptr<AutoRoute>> installAutoRoute(const TunDevice& device,
                                                    const TunConfig& config);

// Removes the rules and routes that an earlier instance left behind. Only while no other
// instance runs: it cannot tell a live one's routes from a dead one's.
Status clearLeftoverRoutes();

// The routing table and rule priorities that mark what the engine installs.
inline constexpr uint32_t kRouteTable = 0x716e;
inline constexpr uint32_t kSocketMark = 0x716e;
inline constexpr uint32_t kRulePriority = 9000;  // 9000 to 9002

// Makes the engine's outbound sockets escape the capture: marks them for the rule that sends
// them to the main table and, with `bindInterface`, binds them to the default physical
// interface, following it when it changes. Loop thread.
class SocketProtector {
 public:
  virtual ~SocketProtector() = default;
  // Fails when the socket cannot be kept out of the capture; it must not be used then.
  virtual Status protect(NativeSocket socket, const asio::ip::address& to) = 0;
  // The interface sockets are bound to now ("" when none is known).
  virtual std::string boundInterface() const = 0;
  virtual void close() = 0;
};
Result<std::unique_ptr<SocketProtector>> makeSocketProtector(asio::any_io_executor executor,
                                                             bool bindInterface, int tunIndex);

}  // namespace quillnet::engine
