// Plain functions of the keychain secrets.
#include "api/failure_result.h"
#include "api/qx.h"
#include "security/keychain.h"

extern "C" {

// The keychain's result code passes through unchanged; an exception is reported as
// kKeychainUnavailable.
int qx_secret_set(const char* service, const char* account, const void* bytes, int count) try {
    return quavora::keychainSet(service, account, bytes, count);
} QX_FAILS_WITH(quavora::kKeychainUnavailable)

int qx_secret_get(const char* service, const char* account, void* buffer, int capacity) try {
    // The JNI caller treats a negative result as failure, and a result above capacity as the size
    // to retry with.
    return quavora::keychainGet(service, account, buffer, capacity);
} QX_FAILS_WITH(quavora::kKeychainUnavailable)

int qx_secret_delete(const char* service, const char* account) try { return quavora::keychainDelete(service, account); } QX_FAILS_WITH(quavora::kKeychainUnavailable)

}  // extern "C"
