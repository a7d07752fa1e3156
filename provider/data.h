#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/database.h"
#include "catalogue/records.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/settings.h"
#include "provider/qcrypto.h"

namespace quillnet::provider {

// Replies of the provider API ("optional" members: key missing or null).
struct rLogin {
  bool Ok = false;
  std::optional<std::string> Message;  // "msg": the token, or the provider's message
};

struct rUser {
  bool Ok = false;
  std::optional<std::string> Message;  // "msg": the user name, or the provider's message
  std::optional<std::string> Multilogin;
  std::optional<std::string> ExpireDate;
};

// The failure envelope, read when a reply does not fit the expected record.
struct rError {
  bool Ok = false;
  std::optional<std::string> Message;
};

struct rUpdtBase {
  bool Ok = false;
  std::optional<catalogue::rUpdtServerList> ServerList;  // "msg"
};

// Records handed to the page; to_json gives their exact keys.
struct MUser {
  std::string Username;
  std::string Multilogin;
  std::string ExpireDate;
  bool operator==(const MUser&) const = default;
};

struct MServer {
  std::string ID;
  std::string Photo;
  std::string Title;
  std::vector<std::string> Operators;
  bool operator==(const MServer&) const = default;
};

struct MOperator {
  std::string ID;
  std::string Name;
  bool operator==(const MOperator&) const = default;
};

struct MUpdate {
  bool SpecialEnabled = false;
  std::string SpecialName;
  bool Gool = false;
  bool operator==(const MUpdate&) const = default;
};

void to_json(nlohmann::json& j, const MUser& v);
void to_json(nlohmann::json& j, const MServer& v);
void to_json(nlohmann::json& j, const MOperator& v);
void to_json(nlohmann::json& j, const MUpdate& v);

// Decoders of the reply records. Missing or null keys give the zero value (absent for optional
// members); a key of the wrong type is an error.
Status decode(const nlohmann::json& j, rLogin& out);
Status decode(const nlohmann::json& j, rUser& out);
Status decode(const nlohmann::json& j, rError& out);
// documentField is the key of each server's engine document (a deployment setting); a server
// without it gets an empty document.
Status decode(const nlohmann::json& j, rUpdtBase& out, std::string_view documentField);

// Where the provider client finds the provider and keeps its catalogue.
struct DataOptions {
  std::string host;         // provider API host, optionally with ":port"
  std::string keyHex;       // 16-byte payload key, hex
  std::string nonceHex;     // 12-byte payload nonce, hex
  std::string extraCaFile;  // PEM bundle trusted besides the system roots; empty for none
  // Catalogue reply key of a server's engine document.
  std::string documentField{settings::kServerDocumentField};
  std::string dbPath = "qn.db";
  // A provider that takes the request and then sends nothing for this long gives "connection
  // error" instead of keeping a sign-in or refresh waiting for ever.
  std::chrono::seconds stallLimit = http::kStallLimit;
};

// The provider client bound to the page: sign-in, account, catalogue refresh and views. Owns
// the payload codec and the catalogue store for the life of the process. Every method may be
// called from any thread at once; only Update is serialized (a second one fails with "busy").
class Data {
 public:
  // Uses the deployment settings and "qn.db" in the current directory.
  static Result<std::unique_ptr<Data>> NewData();
  static Result<std::unique_ptr<Data>> NewData(const DataOptions& options);

  // Signs in; returns the access token without storing it.
  Result<std::string> Login(const std::string& username, const std::string& password);
  // Replaces the stored token; nullopt removes it.
  void SetToken(std::optional<std::string> token);
  Result<MUser> Me();

  // Downloads the catalogue and replaces the stored one in one transaction.
  Result<MUpdate> Update();
  Result<std::vector<MServer>> GetServers();
  Result<std::vector<MOperator>> GetOperators();

  // The store and codec, for the connection builders.
  catalogue::Database& db() { return *db_; }
  const QCrypto& crypto() const { return *crypto_; }

  // The request routine every provider call goes through: seals the payload (with the token
  // merged in when asked), posts it as "data=" form body, opens the reply and decodes it into
  // target, else into the failure envelope. Instantiated for rLogin, rUser and rUpdtBase.
  template <typename T>
  Status postData(std::string_view path, const nlohmann::json& payload, bool withToken, T& target);
  // Merges the stored token into a JSON object text; unchanged when no token is stored.
  Result<std::string> addToken(std::string_view json);

 private:
  Data(std::unique_ptr<QCrypto> crypto, std::unique_ptr<catalogue::Database> db,
       const DataOptions& options);
  std::optional<std::string> token() const;

  std::mutex mu_;         // guards loading_
  bool loading_ = false;  // true while a refresh runs
  std::unique_ptr<QCrypto> crypto_;
  std::unique_ptr<catalogue::Database> db_;
  mutable std::mutex tokenMu_;        // guards token_
  std::optional<std::string> token_;  // never logged
  const std::string baseUrl_;
  const std::string extraCaFile_;
  const std::chrono::seconds stallLimit_;
  const std::string documentField_;
};

}  // namespace quillnet::provider
