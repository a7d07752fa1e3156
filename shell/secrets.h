#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "shell/registry.h"

namespace quillnet::shell {

// Where the access token is protected: the desktop's secret service on Linux, DPAPI on Windows.
// Every call may fail (no service, locked store); the caller decides what to do then. Thread-safe.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual Result<std::optional<std::string>> load() = 0;
  virtual Status store(const std::string& secret) = 0;
  virtual Status clear() = 0;
};

// The Secret Service through libsecret, one item per user in the default collection.
std::unique_ptr<SecretBackend> newLibsecretBackend();

// Windows: the token sealed with DPAPI for the current user in `file`. A file that does not unseal
// (damaged, another user's) is an error, never a token.
std::unique_ptr<SecretBackend> newDpapiBackend(std::filesystem::path file);
// "Quillnet\token.bin" in the user's local application-data folder.
Result<std::filesystem::path> defaultTokenFile();

// The page's protected token storage, bound as "Secrets" (Load, Store, Clear). When the backend
// fails, the token is kept in memory for this run (the user signs in again next time) and that is
// logged once; it is never written anywhere in the clear. Store and Clear always go to the backend
// as well, so no older token survives a sign-in or sign-out; Clear fails with its error.
// Thread-safe.
class Secrets {
 public:
  explicit Secrets(std::unique_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

  // The stored token, or null when there is none.
  Result<std::optional<std::string>> Load();
  Status Store(const std::string& token);
  Status Clear();

  // Binds Load, Store and Clear as object "Secrets"; this object must outlive the calls.
  void bindTo(Registry& registry);

  bool inMemory() const;

 private:
  void fallBack(const Error& why);

  std::unique_ptr<SecretBackend> backend_;
  mutable std::mutex mu_;  // guards memory_ and token_
  bool memory_ = false;    // the backend failed: the token of this run is token_
  std::optional<std::string> token_;
};

}  // namespace quillnet::shell
