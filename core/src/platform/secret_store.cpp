/*
 * Implements the credential store with libsecret's synchronous password calls, each keyed by the
 * service and account attributes under one schema. read looks the entry up, write stores it in the
 * default collection under the label "service account", and remove clears it. Every GError is
 * turned into a SecureStoreError and freed. secret_service_store hands out this implementation
 * behind the SecretStore interface.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

namespace korvanta {
namespace {

const SecretSchema* schema() {
  // Matched by the two attributes alone, whatever schema name an older entry was stored with.
  static const SecretSchema s = {"site.korvanta.desktop.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

SecureStoreError take_error(GError* e) {
  // Takes ownership of the GError: copies its message, or uses "unknown error" when there is none,
  // then frees it.
  SecureStoreError out{e && e->message ? e->message : "unknown error"};
  if (e) g_error_free(e);
  return out;
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Result<std::optional<std::string>, SecureStoreError> read() override {
    GError* e = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &e, "service", service_.c_str(), "account",
                                               account_.c_str(), nullptr);
    // An error wins over any value returned with it, and that value is still freed.
    if (e) {
      if (value) secret_password_free(value);
      return err(take_error(e));
    }
    // No error and no value means there is no entry, which is a success with an empty optional.
    if (!value) return std::optional<std::string>{};
    std::optional<std::string> out(value);
    secret_password_free(value);
    return out;
  }

  Result<Unit, SecureStoreError> write(const std::string& secret) override {
    // The store takes a C string: a NUL would cut the secret short and report success.
    if (secret.find('\0') != std::string::npos) return err(SecureStoreError{"the secret contains a NUL character"});
    GError* e = nullptr;
    std::string label = service_ + " " + account_;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &e, "service", service_.c_str(), "account", account_.c_str(),
                                             nullptr);
    // A false result counts as failure even without a GError, which then reads "unknown error".
    if (!ok || e) return err(take_error(e));
    return Unit{};
  }

  Result<Unit, SecureStoreError> remove() override {
    GError* e = nullptr;
    secret_password_clear_sync(schema(), nullptr, &e, "service", service_.c_str(), "account", account_.c_str(),
                               nullptr);
    if (e) return err(take_error(e));
    return Unit{};
  }

 private:
  std::string service_;
  std::string account_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store(std::string service, std::string account) {
  return std::make_shared<SecretServiceStore>(std::move(service), std::move(account));
}

}  // namespace korvanta
