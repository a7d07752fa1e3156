/*
 * Wraps an Instance in a shared handle and judges single outbounds without dialing. create reads
 * the document, builds the instance and hands over ownership; start and close forward to it, and
 * the destructor closes too. The judging functions put one outbound's JSON into a minimal
 * document, so that readOptions takes it as part of a config; outboundRefusal goes on from
 * outboundCreationError's checks to build proxy types over NoDialer.
 */
#include "engine/service.h"

#include <fmt/format.h>

#include "engine/instance.h"
#include "engine/options.h"
#include "engine/outbounds.h"
#include "engine/process.h"
#include "engine/proto/proxy.h"
#include "engine/wireguard/outbound.h"

namespace quillnet::engine {

EngineService::EngineService(std::unique_ptr<Instance> instance) : instance_(std::move(instance)) {}

EngineService::~EngineService() { close(); }

Result<std::shared_ptr<EngineService>> EngineService::create(std::string_view document,
                                                             EngineLogSink* sink) {
  auto options = readOptions(document);
  if (!options.ok()) return wrapError("decode config", options.error());
  releaseFreeMemory();
  auto instance = Instance::create(std::move(*options), sink);
  releaseFreeMemory();
  if (!instance.ok()) return wrapError("create service", instance.error());
  return std::shared_ptr<EngineService>(new EngineService(std::move(*instance)));
}

Status EngineService::start() { return instance_->start(); }

void EngineService::close() { instance_->close(); }

namespace {

// Judging an outbound builds it and never dials.
class NoDialer final : public Dialer {
 public:
  awaitable<Result<StreamPtr>> dialTcp(const Destination&) override {
    co_return Error("not dialed");
  }
  awaitable<Result<PacketConnPtr>> listenPacket(const Destination&) override {
    co_return Error("not dialed");
  }
};

}  // namespace

std::string outboundCreationError(std::string_view outbound) {
  auto options = readOptions(fmt::format(R"({{"outbounds":[{}]}})", outbound));
  if (!options.ok()) return options.error().message();
  // The text is spliced in as it stands, so an empty one or two objects joined by a comma may
  // still form a valid document; front() below needs exactly one element.
  if (options->outbounds.size() != 1) return "expected one outbound";
  const OutboundOptions& o = options->outbounds.front();
  if (o.type == "wireguard") {
    auto settings = wireguard::readTunnelSettings(o.raw);
    if (!settings.ok()) return settings.error().message();
  }
  return {};
}

std::string outboundRefusal(std::string_view outbound) {
  if (std::string error = outboundCreationError(outbound); !error.empty()) return error;
  // The same text has just been read and found to hold one outbound, so the result is taken
  // without checking again.
  auto options = readOptions(fmt::format(R"({{"outbounds":[{}]}})", outbound));
  const OutboundOptions& o = options->outbounds.front();
  if (proxy::isProxyType(o.type)) {
    // Declared before made so that it outlives an outbound that keeps a reference to it.
    NoDialer dialer;
    auto made = proxy::makeProxyOutbound(o, dialer);
    if (!made.ok()) return made.error().message();
    // An outbound can build and still be one that refuses; its reason is then the answer.
    if (auto* refusing = dynamic_cast<RefusingOutbound*>(made->get())) return refusing->reason();
    return {};
  }
  if (o.type == "direct" || o.type == "block" || o.type == "dns" || o.type == "selector" ||
      o.type == "urltest" || o.type == "wireguard") {
    return {};
  }
  return fmt::format("unsupported outbound type: {}", o.type);
}

}  // namespace quillnet::engine
