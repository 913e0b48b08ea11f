// Project signatures and container blocks: Ed25519 key pairs from a seed,
// signatures and their verification (small-order keys rejected), the root
// key check, and the sealing and opening of one 256 KiB block of a project
// container with ChaCha20-Poly1305 under a key derived by HKDF-SHA512.
// Pure functions: no state, any thread. Secrets they copy are wiped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quavora {

constexpr size_t kSeedBytes = 32;
constexpr size_t kSecretKeyBytes = 64;  // the seed, then the public key
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kKeyPairBytes = 96;    // secret key, then public key
constexpr size_t kSignatureBytes = 64;

constexpr size_t kContainerHeaderBytes = 64;
constexpr size_t kContainerBlockBytes = 262144;
constexpr size_t kContainerTagBytes = 16;
constexpr uint64_t kContainerMaxLength = 8589934592ull;  // 8 GiB
constexpr size_t kContainerKeyBytes = 32;

// Writes the key pair block of a seed. The seed is not modified.
bool projectKeyPair(const uint8_t* seed, uint8_t* keyPair);

// Signs length bytes (at least 1) with a 64-byte secret key.
bool projectSign(const uint8_t* secretKey, const uint8_t* message, size_t length, uint8_t* signature);

// True for a public key whose X25519 form times the clamped scalar 9 is not
// zero: keys of small order (and encodings that are no curve point) fail.
bool acceptablePublicKey(const uint8_t* publicKey);

// True when the signature over length bytes (at least 1) is valid under an
// acceptable public key.
bool projectVerify(const uint8_t* publicKey, const uint8_t* message, size_t length, const uint8_t* signature);

// Reads 64 lower-case hexadecimal digits, high digit first, into 32 bytes.
// Any other character (upper case included) fails.
bool publicKeyFromHex(const char* hex, uint8_t* publicKey);

// HKDF with SHA-512 (RFC 5869): outLength bytes, at most 255 x 64.
bool hkdfSha512(uint8_t* out, size_t outLength, const uint8_t* ikm, size_t ikmLength, const uint8_t* salt,
                size_t saltLength, const uint8_t* info, size_t infoLength);

// ChaCha20-Poly1305 with a 12-byte nonce (RFC 8439), the 16-byte tag kept
// apart. Opening writes the plaintext only when the tag matches.
void aeadSeal(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adLength, const uint8_t* plain,
              size_t length, uint8_t* cipher, uint8_t* tag);
bool aeadOpen(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adLength, const uint8_t* cipher,
              size_t length, const uint8_t* tag, uint8_t* plain);

// Seals (seal true) or opens block `index` of the container that the 64-byte
// header describes, under the given container key. Sealing takes the block's
// B bytes and writes B + 16; opening takes B + 16 and writes B. Returns the
// bytes written, or 0 on any failure; a failed opening leaves the output's B
// bytes zero.
long containerBlock(const uint8_t* containerKey, const uint8_t* header, uint64_t index, const uint8_t* input,
                    size_t inputLength, bool seal, uint8_t* output);

}  // namespace quavora
