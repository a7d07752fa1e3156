#pragma once

// The "wireguard" outbound: a user-space WireGuard interface with its own small TCP/UDP stack on
// the interface's local addresses. Its UDP path to the peers is opened through the outbound's
// dialer, which is another outbound when the document names a "detour".

#include <memory>
#include <nlohmann/json.hpp>

#include "engine/instance.h"
#include "engine/wireguard/device.h"
#include "engine/wireguard/netstack.h"

namespace quillnet::engine::wireguard {

struct TunnelSettings {
  std::vector<Prefix> localAddresses;
  DeviceConfig device;
  // How long a dial waits for the handshake and then for the TCP connection.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
};

// Reads the outbound's members: "local_address", "private_key", "peers" (or the single-peer
// "server", "server_port", "peer_public_key", "pre_shared_key" when "peers" is empty), "mtu".
// Errors name the member: "private_key: invalid key".
Result<TunnelSettings> readTunnelSettings(const nlohmann::json& raw);

// A WireGuard interface and its stack. Loop thread only.
class Tunnel final : public Dialer {
 public:
  // `transport` must outlive the tunnel.
  static Result<std::unique_ptr<Tunnel>> create(asio::any_io_executor executor,
                                                TunnelSettings settings, Dialer& transport);
  ~Tunnel() override;
  awaitable<Result<StreamPtr>> dialTcp(const Destination& to) override;
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination& to) override;
  // Ends every connection and the transport. Idempotent.
  void close();
  Device& device() { return *device_; }
  // How names of destinations are looked up; the system resolver until set.
  void setResolver(NameResolver resolve) { resolve_ = std::move(resolve); }

 private:
  Tunnel() = default;
  awaitable<Result<asio::ip::address>> resolve(const Destination& to);
  NameResolver resolver() const;
  // The address of `to`, once it is routable through the tunnel and the handshake is done.
  awaitable<Result<asio::ip::address>> reach(const Destination& to);

  asio::any_io_executor executor_;
  TunnelSettings settings_;
  std::unique_ptr<Device> device_;
  std::shared_ptr<Stack> stack_;
  NameResolver resolve_;
};

class WireGuardOutbound final : public Outbound {
 public:
  WireGuardOutbound(InstanceContext& ctx, std::string tag, std::unique_ptr<Tunnel> tunnel);
  awaitable<Result<StreamPtr>> dialTcp(const Destination& to) override;
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination& to) override;
  Tunnel& tunnel() { return *tunnel_; }

 private:
  void watchClose();
  InstanceContext& ctx_;
  std::unique_ptr<Tunnel> tunnel_;
  bool watching_ = false;
};

// Builds the outbound of a document. Errors name the member at fault.
Result<std::unique_ptr<Outbound>> makeWireGuardOutbound(InstanceContext& ctx,
                                                        const OutboundOptions& options,
                                                        Dialer& transport);

}  // namespace quillnet::engine::wireguard
