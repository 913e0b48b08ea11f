// Plain functions of the keychain secrets.
#include "api/qx.h"
#include "security/keychain.h"

extern "C" {

int qx_secret_set(const char* service, const char* account, const void* bytes, int count) {
    return quavora::keychainSet(service, account, bytes, count);
}

int qx_secret_get(const char* service, const char* account, void* buffer, int capacity) {
    return quavora::keychainGet(service, account, buffer, capacity);
}

int qx_secret_delete(const char* service, const char* account) { return quavora::keychainDelete(service, account); }

}  // extern "C"
