#include "engine/service.h"

#include <malloc.h>

#include "engine/instance.h"
#include "engine/options.h"

namespace quillnet::engine {

EngineService::EngineService(std::unique_ptr<Instance> instance) : instance_(std::move(instance)) {}

EngineService::~EngineService() { close(); }

Result<std::shared_ptr<EngineService>> EngineService::create(std::string_view document,
                                                             EngineLogSink* sink) {
  auto options = readOptions(document);
  if (!options.ok()) return wrapError("decode config", options.error());
  malloc_trim(0);
  auto instance = Instance::create(std::move(*options), sink);
  malloc_trim(0);
  if (!instance.ok()) return wrapError("create service", instance.error());
  return std::shared_ptr<EngineService>(new EngineService(std::move(*instance)));
}

Status EngineService::start() { return instance_->start(); }

void EngineService::close() { instance_->close(); }

}  // namespace quillnet::engine
