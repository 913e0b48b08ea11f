// The keychain on Linux: the Secret Service (GNOME Keyring, KWallet) through
// libsecret. One item per service and account in the default collection,
// which the service keeps on disk; the item's label is the service text and
// its attributes are the two texts. Secret bytes stay in libsecret's wiped
// memory and in the caller's buffers; nothing is logged.
#include "security/keychain.h"

#include <libsecret/secret.h>

#include <climits>
#include <cstring>

namespace quavora {
namespace {

const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        "com.quavora.app.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

// Texts go over D-Bus, which carries only valid UTF-8.
bool validText(char const* text) { return text != nullptr && g_utf8_validate(text, -1, nullptr); }

int statusOf(GError* error) {
    int status = kKeychainUnavailable;
    if (error != nullptr && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        status = kKeychainInteractionNeeded;
    g_clear_error(&error);
    return status;
}

}  // namespace

int keychainSet(char const* service, char const* account, const void* bytes, int count) {
    if (!validText(service) || !validText(account) || count < 0 || (bytes == nullptr && count > 0))
        return kKeychainBadArgument;
    static const char kEmpty[1] = {0};
    SecretValue* value = secret_value_new(count > 0 ? static_cast<const gchar*>(bytes) : kEmpty, count,
                                          "application/octet-stream");
    GError* error = nullptr;
    // Stores into the default collection, replacing an item with the same attributes.
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, service, value,
                                                              nullptr, &error, "service", service, "account",
                                                              account, nullptr);
    secret_value_unref(value);
    return stored ? kKeychainOk : statusOf(error);
}

int keychainGet(char const* service, char const* account, void* buffer, int capacity) {
    if (!validText(service) || !validText(account)) return -1;
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service, "account",
                                                            account, nullptr);
    if (value == nullptr) {
        g_clear_error(&error);
        return -1;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    int result = -1;
    if (length <= static_cast<gsize>(INT_MAX)) {
        result = static_cast<int>(length);
        if (buffer != nullptr && result <= capacity && length > 0) std::memcpy(buffer, data, length);
    }
    secret_value_unref(value);
    return result;
}

int keychainDelete(char const* service, char const* account) {
    if (!validText(service) || !validText(account)) return kKeychainBadArgument;
    GError* error = nullptr;
    // False without an error means that nothing matched: deleted already.
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service, "account",
                                                        account, nullptr);
    if (!removed && error != nullptr) return statusOf(error);
    return kKeychainOk;
}

}  // namespace quavora
