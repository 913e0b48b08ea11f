// libFuzzer target: signature verification with hostile keys, signatures and
// messages. The input is a public key, a signature, a change byte and the
// message. Checked: verification never crashes; the message signed with a
// fixed key verifies, and fails under the input's key (unless it is that
// key) and after any one byte of message or signature is changed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "security/project_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 32 + 64 + 1 + 1) return 0;
    const uint8_t* publicKey = data;
    const uint8_t* signature = data + 32;
    const uint8_t change = data[96];
    const uint8_t* message = data + 97;
    const size_t length = size - 97;

    quavora::acceptablePublicKey(publicKey);
    quavora::projectVerify(publicKey, message, length, signature);

    static uint8_t keys[96];
    static bool made = false;
    if (!made) {
        uint8_t seed[32];
        for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
        made = quavora::projectKeyPair(seed, keys);
        if (!made) __builtin_trap();
    }
    uint8_t good[64];
    if (!quavora::projectSign(keys, message, length, good)) __builtin_trap();
    if (!quavora::projectVerify(keys + 64, message, length, good)) __builtin_trap();
    if (std::memcmp(publicKey, keys + 64, 32) != 0 && quavora::projectVerify(publicKey, message, length, good))
        __builtin_trap();
    const uint8_t delta = static_cast<uint8_t>(change | 1);
    std::vector<uint8_t> changed(message, message + length);
    changed[(change * 7u) % length] ^= delta;
    if (quavora::projectVerify(keys + 64, changed.data(), length, good)) __builtin_trap();
    uint8_t bad[64];
    std::memcpy(bad, good, 64);
    bad[change % 64] ^= delta;
    if (quavora::projectVerify(keys + 64, message, length, bad)) __builtin_trap();
    return 0;
}
