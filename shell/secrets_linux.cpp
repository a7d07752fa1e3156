/*
 * Keeps the access token as an item of the Secret Service, using libsecret's blocking calls.
 * Loading, storing and clearing meet at the same item because they share one schema and one
 * "purpose" value; changing either would put tokens already stored out of reach. Failures arrive
 * as a GError, which is turned into an Error and freed in one place.
 */
#include <libsecret/secret.h>

#include "shell/secrets.h"

namespace quillnet::shell {
namespace {

// Static, so the returned pointer stays valid; the null name ends the attribute list.
const SecretSchema* tokenSchema() {
  static const SecretSchema schema = {
      "app.quillnet.AccessToken",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

constexpr const char* kPurpose = "access-token";

// Takes ownership of `error`, which may be null when a call fails without giving a reason. The
// text is copied before the GError is freed.
Error takeError(GError* error, const char* context) {
  Error e = errorf("{}: {}", context, error && error->message ? error->message : "unknown error");
  g_clear_error(&error);
  return e;
}

class LibsecretBackend : public SecretBackend {
 public:
  Result<std::optional<std::string>> load() override {
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(tokenSchema(), nullptr, &error, "purpose", kPurpose, nullptr);
    // Tested before the null check: a null secret comes with a failure as well as with a missing
    // item, and only the latter means "no token".
    if (error) return takeError(error, "read secret");
    if (!secret) return std::optional<std::string>();
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  Status store(const std::string& secret) override {
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT,
                                             "Quillnet access token", secret.c_str(), nullptr,
                                             &error, "purpose", kPurpose, nullptr);
    if (error || !ok) return takeError(error, "store secret");
    return {};
  }

  Status clear() override {
    GError* error = nullptr;
    // The result is ignored because false without an error only means that nothing was removed.
    secret_password_clear_sync(tokenSchema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error) return takeError(error, "clear secret");
    // A locked keyring deletes nothing and says nothing; the token would sign the old account in
    // at the next start. Look without unlocking whether it is still there.
    GList* left = secret_password_search_sync(tokenSchema(), SECRET_SEARCH_ALL, nullptr, &error,
                                              "purpose", kPurpose, nullptr);
    if (error) return takeError(error, "clear secret");
    bool remains = left != nullptr;
    g_list_free_full(left, g_object_unref);
    if (remains) return Error("clear secret: the token is still stored (the keyring is locked)");
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretBackend> newLibsecretBackend() {
  return std::make_unique<LibsecretBackend>();
}

}  // namespace quillnet::shell
