// Plain functions of project signing: key pairs, signatures, verification
// (also under the built-in root key) and container blocks.
#include "api/failure_result.h"
#include "api/qx.h"
#include "security/built_in_keys.h"
#include "security/project_crypto.h"

extern "C" {

// The result of projectKeyPair is folded into 1 or 0, and an exception is caught by the handler
// that QX_FAILS_WITH supplies, which also gives 0.
int qx_project_keys(const uint8_t* seed, uint8_t* keyPair) try { return quavora::projectKeyPair(seed, keyPair) ? 1 : 0; } QX_FAILS_WITH(0)

int qx_project_sign(const uint8_t* secretKey, const uint8_t* message, int length, uint8_t* signature) try {
    // A length below 1 is refused before the cast to size_t, where -1 would turn into an enormous
    // count; so an empty message is never signed.
    if (length < 1) return 0;
    return quavora::projectSign(secretKey, message, static_cast<size_t>(length), signature) ? 1 : 0;
} QX_FAILS_WITH(0)

int qx_project_verify(const uint8_t* publicKey, const uint8_t* message, int length, const uint8_t* signature) try {
    // This is the same check as in signing, so an empty message never verifies either.
    if (length < 1) return 0;
    return quavora::projectVerify(publicKey, message, static_cast<size_t>(length), signature) ? 1 : 0;
} QX_FAILS_WITH(0)

int qx_project_verify_root(const uint8_t* message, int length, const uint8_t* signature) try {
    // The root public key is read from its hex text into this stack buffer on every call.
    uint8_t root[quavora::kPublicKeyBytes];
    // If the built-in hex cannot be read, the result is 0, so no message verifies under a key that
    // failed to load.
    if (!quavora::publicKeyFromHex(quavora::kRootPublicKeyHex, root)) return 0;
    // Delegating here applies the same length check and the same 1/0 result as verification under
    // any other key.
    return qx_project_verify(root, message, length, signature);
} QX_FAILS_WITH(0)

long qx_project_container_block(const uint8_t* header, uint64_t index, const uint8_t* input, int length, int seal,
                                uint8_t* output) try {
    // Unlike signing and verification, a length of 0 is accepted here; only negative lengths are
    // refused before the cast.
    if (length < 0) return 0;
    // The nonzero seal flag becomes a bool, and containerBlock's long result is returned as it is.
    return quavora::containerBlock(quavora::kContainerKey, header, index, input, static_cast<size_t>(length),
                                   seal != 0, output);
} QX_FAILS_WITH(0)

}  // extern "C"
