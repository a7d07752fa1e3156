#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "engine/engine.h"
#include "engine/service.h"

namespace quillnet::enginebridge {

using EngineService = engine::EngineService;

// Turns a configuration document into a ready, not yet started engine instance whose log goes to
// sink (which must outlive the service). Errors: "decode config: …", "create service: …".
Result<std::shared_ptr<EngineService>> NewServiceNoPI(std::string_view document,
                                                      engine::EngineLogSink* sink);

}  // namespace quillnet::enginebridge
