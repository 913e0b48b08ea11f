// Values built into the library: the root public key that project signatures
// are checked against and the container key behind every container block key.
// They come from one source file of constants (built_in_keys.cpp by default;
// a release build names its own with -DQX_BUILT_IN_KEYS=<file>, see README).
#pragma once

#include <cstdint>

namespace quavora {

// The root public key as 64 lower-case hexadecimal digits and a zero.
extern const char kRootPublicKeyHex[65];

// Input key material of the container key derivation. Never logged, copied
// out or returned; only the key derivation reads it.
extern const uint8_t kContainerKey[32];

}  // namespace quavora
