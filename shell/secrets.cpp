#include "shell/secrets.h"

#include <fmt/format.h>

#include "common/log.h"

namespace quillnet::shell {

void Secrets::fallBack(const Error& why) {
  // Called with mu_ held; the text of a backend error never carries the secret.
  if (memory_) return;
  memory_ = true;
  logLine(fmt::format(
      "secrets: no secret service ({}); the access token is kept in memory for this run only",
      why.message()));
}

bool Secrets::inMemory() const {
  std::lock_guard lock(mu_);
  return memory_;
}

Result<std::optional<std::string>> Secrets::Load() {
  std::lock_guard lock(mu_);
  if (!memory_) {
    auto loaded = backend_->load();
    if (loaded) return loaded;
    fallBack(loaded.error());
  }
  return token_;
}

Status Secrets::Store(const std::string& token) {
  std::lock_guard lock(mu_);
  // Always offered to the service, even after it failed this run: a token of an earlier sign-in
  // that it still holds must never outlive this one.
  Status stored = backend_->store(token);
  if (stored) {
    memory_ = false;
    token_.reset();
    return {};
  }
  fallBack(stored.error());
  (void)backend_->clear();
  token_ = token;
  return {};
}

Status Secrets::Clear() {
  std::lock_guard lock(mu_);
  token_.reset();
  // Even after the service failed once this run, a token it kept from earlier must go: otherwise
  // the next start signs the old account back in. A failure is the caller's to report.
  return backend_->clear();
}

void Secrets::bindTo(Registry& registry) {
  registry.bindFn("Secrets", "Load", std::function<Result<json>()>([this]() -> Result<json> {
                    auto token = Load();
                    if (!token) return token.error();
                    if (!*token) return json(nullptr);
                    return json(**token);
                  }));
  registry.bind("Secrets", "Store", this, &Secrets::Store);
  registry.bind("Secrets", "Clear", this, &Secrets::Clear);
}

}  // namespace quillnet::shell
