// The Secret Service store (GNOME Keyring, KWallet's bridge, KeePassXC...).
// Items carry the attributes "scope" and "account" under one schema.
#include <libsecret/secret.h>

#include <cstdlib>

#include "platform/keychain.h"

namespace platform::keychain {
namespace {

// Every lookup matches both "scope" and "account", so stores of different scopes never see each
// other's items.
const SecretSchema kSchema = {
    "com.corvane.Drive.GenericPassword",
    SECRET_SCHEMA_NONE,
    {
        {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Frees the GError on every return path of the scope it lives in.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

class SecretServiceStore final : public GenericPasswordStore {
 public:
  explicit SecretServiceStore(std::string scope) : scope_(std::move(scope)) {}

  OSStatus add(const std::string& account, std::string_view secret) override {
    std::string existing;
    // A lookup precedes the store, because libsecret would otherwise silently replace an item with
    // the same attributes. A lookup failure is returned unchanged.
    OSStatus found = copy(account, existing);
    if (found == errSecSuccess) return errSecDuplicateItem;
    if (found != errSecItemNotFound) return found;
    ErrorHolder err;
    // The label is what keyring browsers show for the item.
    const std::string label = scope_ + ": " + account;
    const std::string value(secret);
    // The attribute list is name/value pairs ended by nullptr; the item goes to the default
    // collection.
    gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &err.error, "scope", scope_.c_str(), "account",
                                                 account.c_str(), nullptr);
    return stored ? errSecSuccess : errSecNotAvailable;
  }

  OSStatus copy(const std::string& account, std::string& secret) override {
    ErrorHolder err;
    gchar* value = secret_password_lookup_sync(&kSchema, nullptr, &err.error, "scope", scope_.c_str(), "account",
                                               account.c_str(), nullptr);
    // The error is checked first because a failed lookup also returns null.
    if (err.error != nullptr) return errSecNotAvailable;
    if (value == nullptr) return errSecItemNotFound;
    // The value is copied into `secret` before libsecret's buffer is released.
    secret = value;
    secret_password_free(value);
    return errSecSuccess;
  }

  OSStatus remove(const std::string& account) override {
    ErrorHolder err;
    gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &err.error, "scope", scope_.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (err.error != nullptr) return errSecNotAvailable;
    // Clearing with no error but nothing removed means no item matched.
    return removed ? errSecSuccess : errSecItemNotFound;
  }

 private:
  const std::string scope_;
};

}  // namespace

std::shared_ptr<GenericPasswordStore> makeSecretServiceStore(const std::string& scope) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a session bus, null is returned so that `openDefaultStore` falls back to the file
  // store.
  if (bus == nullptr || *bus == '\0') return nullptr;
  // Opening a session makes the service answer; without one it is absent.
  ErrorHolder err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
  if (service == nullptr) return nullptr;
  // The service object only serves as a probe; each store call later goes through libsecret's own
  // sync functions.
  g_object_unref(service);
  return std::make_shared<SecretServiceStore>(scope);
}

}  // namespace platform::keychain
