/*
 * Passes document and sink straight to EngineService::create, whose result or error reaches the
 * caller unchanged.
 */
#include "enginebridge/service.h"

namespace quillnet::enginebridge {

Result<std::shared_ptr<EngineService>> NewServiceNoPI(std::string_view document,
                                                      engine::EngineLogSink* sink) {
  return EngineService::create(document, sink);
}

}  // namespace quillnet::enginebridge
