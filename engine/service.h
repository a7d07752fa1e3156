#pragma once

// One tunnel-engine instance behind a service handle. Create it with
// enginebridge::NewServiceNoPI; start it, attach it to the command server, close it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/engine.h"

namespace quillnet::engine {

class Instance;
struct GroupSnapshot;

// Owns one engine instance. start and close may be called from any thread except an engine
// thread (for example not from an EngineLogSink callback).
class EngineService {
 public:
  // Builds the instance from a document text. Errors: "decode config: …" when the document does
  // not read, "create service: …" when an instance cannot be built from it. Hands free heap
  // memory back to the system before and after building.
  static Result<std::shared_ptr<EngineService>> create(std::string_view document,
                                                       EngineLogSink* sink);
  ~EngineService();
  EngineService(const EngineService&) = delete;
  EngineService& operator=(const EngineService&) = delete;

  // Starts the engine thread, the inbounds and the latency tests of "urltest" groups.
  Status start();
  // Stops everything and releases what the instance opened. Idempotent. If closing takes longer
  // than 10 s, the process exits with status 1.
  void close();

  // The instance, for the command server and for tests. Valid for the service's lifetime.
  Instance& instance() { return *instance_; }

 private:
  explicit EngineService(std::unique_ptr<Instance> instance);
  std::unique_ptr<Instance> instance_;
};

// Judging one outbound of a document before it goes in; `outbound` is the JSON text of one
// element of "outbounds". Its "detour" and a group's members are not judged.
// The text creating an instance with it would fail with ("missing private_key", "outbounds[0]:
// unknown outbound type: foo"); empty when it builds.
std::string outboundCreationError(std::string_view outbound);
// The creation error, else the reason it would refuse every dial ("unsupported transport: quic",
// "invalid outbound: server_port: missing server port"); empty when it would dial.
std::string outboundRefusal(std::string_view outbound);

}  // namespace quillnet::engine
