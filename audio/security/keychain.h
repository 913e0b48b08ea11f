// Small secrets in the system keychain: one byte string under a service and
// an account (UTF-8 texts). The platform's store sits behind these three
// functions (keychain_linux.cpp: the Secret Service through libsecret).
// Stateless; calls may come from any thread.
#pragma once

#include <cstddef>

namespace quavora {

// Statuses, with the values the Security framework gives the same cases, so
// that a caller reads them alike on every platform.
enum KeychainStatus : int {
    kKeychainOk = 0,
    kKeychainBadArgument = -50,           // null or malformed text, negative length
    kKeychainUnavailable = -25291,        // no keychain service, or it failed
    kKeychainInteractionNeeded = -25308,  // the keychain is locked and would have to ask
};

// Stores the bytes (count 0 is an empty secret) under service and account,
// replacing the value of an existing item. kKeychainOk or a failure status.
int keychainSet(char const* service, char const* account, const void* bytes, int count);

// Reads the secret: its length, with the bytes copied into buffer only when
// they fit (length <= capacity); -1 when there is none, a text is not valid
// or the read fails.
int keychainGet(char const* service, char const* account, void* buffer, int capacity);

// Deletes the item; kKeychainOk also when there was none.
int keychainDelete(char const* service, char const* account);

}  // namespace quavora
