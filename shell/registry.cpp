/*
 * Finds bound methods by object name, then method name, in nested maps that these const members
 * only read.
 */
#include "shell/registry.h"

namespace quillnet::shell {

Result<json> Registry::call(std::string_view object, std::string_view method,
                            const json& args) const {
  auto o = objects_.find(object);
  if (o == objects_.end()) return errorf("no bound method {}.{}", object, method);
  auto m = o->second.find(method);
  // Same message as for an unknown object.
  if (m == o->second.end()) return errorf("no bound method {}.{}", object, method);
  // The stored wrapper checks the count and types of `args` before the bound function runs.
  return m->second(args);
}

bool Registry::has(std::string_view object, std::string_view method) const {
  auto o = objects_.find(object);
  return o != objects_.end() && o->second.find(method) != o->second.end();
}

std::vector<std::string> Registry::objects() const {
  std::vector<std::string> names;
  for (const auto& [name, methods] : objects_) names.push_back(name);
  return names;
}

}  // namespace quillnet::shell
