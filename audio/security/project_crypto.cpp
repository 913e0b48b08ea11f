/*
 * Implements project signing and container encryption on libsodium. This covers Ed25519 key pairs
 * and detached signatures, a small-order check on public keys, hex key parsing, HKDF-SHA512, and
 * detached ChaCha20-Poly1305. containerBlock ties them together: it validates the 64-byte header,
 * derives a block key from the container key salted with header bytes 20 to 51, and forms a
 * per-block nonce from header bytes 52 to 63. It then authenticates the header, index and
 * last-block flag alongside the data. No state is kept between calls.
 */
#include "security/project_crypto.h"

#include <sodium.h>

#include <cstring>

namespace quavora {
namespace {

// The first 8 header bytes must equal these; containerBlock compares them with memcmp.
constexpr char kContainerSignature[8] = {'Q', 'U', 'A', 'V', 'O', 'R', 'A', 0x06};
// Only the characters are used as HKDF info; sizeof minus one leaves out the terminating zero.
constexpr char kContainerInfo[] = "quavora-project-container-v1";  // 28 bytes used, no zero
// The associated data is 64 header bytes, 8 index bytes and 1 flag byte, 73 in all.
constexpr size_t kAdBytes = kContainerHeaderBytes + 8 + 1;

// libsodium picks its implementations once; safe to call from any thread.
bool sodiumReady() { return sodium_init() >= 0; }

// Little-endian: bytes 01 00 00 00 read as 1.
uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t readLe64(const uint8_t* p) { return uint64_t(readLe32(p)) | uint64_t(readLe32(p + 4)) << 32; }

// Least significant byte first, matching readLe64.
void writeLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Only lower-case digits are accepted; anything else, including the terminating zero, yields -1.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool projectKeyPair(const uint8_t* seed, uint8_t* keyPair) {
    if (seed == nullptr || keyPair == nullptr || !sodiumReady()) return false;
    // The seed is copied to a local buffer, which is wiped below on every path.
    uint8_t copy[kSeedBytes];
    std::memcpy(copy, seed, sizeof copy);
    uint8_t publicKey[kPublicKeyBytes];
    uint8_t secretKey[kSecretKeyBytes];
    const bool ok = crypto_sign_seed_keypair(publicKey, secretKey, copy) == 0;
    if (ok) {
        // Lays out 64 secret-key bytes, then the 32 public-key bytes, for 96 in total.
        std::memcpy(keyPair, secretKey, kSecretKeyBytes);
        std::memcpy(keyPair + kSecretKeyBytes, publicKey, kPublicKeyBytes);
    }
    // Wiped whether or not derivation succeeded; publicKey is public, so it is left as is.
    sodium_memzero(copy, sizeof copy);
    sodium_memzero(secretKey, sizeof secretKey);
    return ok;
}

bool projectSign(const uint8_t* secretKey, const uint8_t* message, size_t length, uint8_t* signature) {
    if (secretKey == nullptr || message == nullptr || signature == nullptr || length < 1 || !sodiumReady())
        return false;
    // Writes a 64-byte detached signature; the length output is not requested.
    return crypto_sign_detached(signature, nullptr, message, length, secretKey) == 0;
}

bool acceptablePublicKey(const uint8_t* publicKey) {
    if (publicKey == nullptr || !sodiumReady()) return false;
    uint8_t montgomery[crypto_scalarmult_curve25519_BYTES];
    // Encodings with no Montgomery form are rejected here, before the multiplication.
    if (crypto_sign_ed25519_pk_to_curve25519(montgomery, publicKey) != 0) return false;
    // A scalar of 9 in the first byte and zeros elsewhere.
    uint8_t scalar[crypto_scalarmult_curve25519_SCALARBYTES] = {9};
    uint8_t product[crypto_scalarmult_curve25519_BYTES];
    // libsodium refuses (non-zero) exactly when the product is all zero.
    const bool ok = crypto_scalarmult_curve25519(product, scalar, montgomery) == 0 &&
                    !sodium_is_zero(product, sizeof product);
    return ok;
}

bool projectVerify(const uint8_t* publicKey, const uint8_t* message, size_t length, const uint8_t* signature) {
    if (publicKey == nullptr || message == nullptr || signature == nullptr || length < 1) return false;
    // A small-order key is refused even when the signature itself would verify.
    if (!acceptablePublicKey(publicKey)) return false;
    return crypto_sign_verify_detached(signature, message, length, publicKey) == 0;
}

bool publicKeyFromHex(const char* hex, uint8_t* publicKey) {
    if (hex == nullptr || publicKey == nullptr) return false;
    uint8_t bytes[kPublicKeyBytes];
    // Reads exactly 64 characters; anything after them is ignored.
    for (size_t i = 0; i < kPublicKeyBytes; ++i) {
        // The high digit is checked first, so a short text stops at its zero.
        const int high = hexDigit(hex[2 * i]);
        if (high < 0) return false;
        const int low = hexDigit(hex[2 * i + 1]);
        if (low < 0) return false;
        // For example, "a3" gives 10 << 4 | 3 = 163.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    std::memcpy(publicKey, bytes, sizeof bytes);
    return true;
}

bool hkdfSha512(uint8_t* out, size_t outLength, const uint8_t* ikm, size_t ikmLength, const uint8_t* salt,
                size_t saltLength, const uint8_t* info, size_t infoLength) {
    constexpr size_t kHash = crypto_auth_hmacsha512_BYTES;
    // The 8-bit counter allows at most 255 blocks of 64 bytes, so outLength can be at most 16320.
    if (out == nullptr || outLength > 255 * kHash || !sodiumReady()) return false;
    if ((ikm == nullptr && ikmLength > 0) || (salt == nullptr && saltLength > 0) || (info == nullptr && infoLength > 0))
        return false;
    // Stands in for null pointers whose length is 0, so libsodium never receives a null pointer.
    static const uint8_t kNothing[1] = {0};
    crypto_auth_hmacsha512_state state;
    // Extract: PRK = HMAC(salt, IKM). An empty salt is the same key as HashLen zeros.
    uint8_t prk[kHash];
    crypto_auth_hmacsha512_init(&state, salt != nullptr ? salt : kNothing, saltLength);
    crypto_auth_hmacsha512_update(&state, ikm != nullptr ? ikm : kNothing, ikmLength);
    crypto_auth_hmacsha512_final(&state, prk);
    // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
    uint8_t block[kHash];
    size_t done = 0;
    // A 32-byte request takes one pass with counter 1; 100 bytes take two passes, 64 bytes then
    // 36.
    for (uint8_t counter = 1; done < outLength; ++counter) {
        crypto_auth_hmacsha512_init(&state, prk, sizeof prk);
        if (counter > 1) crypto_auth_hmacsha512_update(&state, block, sizeof block);
        crypto_auth_hmacsha512_update(&state, info != nullptr ? info : kNothing, infoLength);
        crypto_auth_hmacsha512_update(&state, &counter, 1);
        crypto_auth_hmacsha512_final(&state, block);
        const size_t take = outLength - done < kHash ? outLength - done : kHash;
        std::memcpy(out + done, block, take);
        done += take;
    }
    // The PRK, the last block and the HMAC state are all wiped before returning.
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(block, sizeof block);
    sodium_memzero(&state, sizeof state);
    return true;
}

void aeadSeal(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adLength, const uint8_t* plain,
              size_t length, uint8_t* cipher, uint8_t* tag) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(cipher, tag, nullptr, plain, length, ad, adLength, nullptr,
                                                       nonce, key);
}

bool aeadOpen(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t adLength, const uint8_t* cipher,
              size_t length, const uint8_t* tag, uint8_t* plain) {
    // A mismatched tag returns false.
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain, nullptr, cipher, length, tag, ad, adLength,
                                                              nonce, key) == 0;
}

long containerBlock(const uint8_t* containerKey, const uint8_t* header, uint64_t index, const uint8_t* input,
                    size_t inputLength, bool seal, uint8_t* output) {
    if (containerKey == nullptr || header == nullptr || input == nullptr || output == nullptr || !sodiumReady())
        return 0;
    if (std::memcmp(header, kContainerSignature, sizeof kContainerSignature) != 0) return 0;
    // Bytes 8 to 11 must hold the block size, and bytes 12 to 19 hold the plaintext length,
    // between 1 and 8 GiB.
    if (readLe32(header + 8) != kContainerBlockBytes) return 0;
    const uint64_t length = readLe64(header + 12);
    if (length < 1 || length > kContainerMaxLength) return 0;
    // Rounds up: a length of 600000 gives 3 blocks.
    const uint64_t blocks = (length + kContainerBlockBytes - 1) / kContainerBlockBytes;
    if (index >= blocks) return 0;
    // For that length, block 2 holds 600000 - 524288 = 75712 bytes; earlier blocks hold the full
    // 262144.
    const uint64_t rest = length - index * kContainerBlockBytes;
    const size_t block = rest < kContainerBlockBytes ? static_cast<size_t>(rest) : kContainerBlockBytes;
    // Sealing takes exactly B bytes; opening takes B plus the 16-byte tag.
    if (inputLength != (seal ? block : block + kContainerTagBytes)) return 0;

    uint8_t key[kContainerKeyBytes];
    // The derived key depends on the header's 32-byte salt, so each container gets its own key.
    if (!hkdfSha512(key, sizeof key, containerKey, kContainerKeyBytes, header + 20, 32,
                    reinterpret_cast<const uint8_t*>(kContainerInfo), sizeof kContainerInfo - 1))
        return 0;
    uint8_t nonce[12];
    std::memcpy(nonce, header + 52, sizeof nonce);
    uint8_t indexBytes[8];
    writeLe64(indexBytes, index);
    // The index is XORed into nonce bytes 4 to 11, so each block under one key gets a distinct
    // nonce.
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= indexBytes[i];
    // The whole header, the index and the last-block flag are authenticated.
    uint8_t ad[kAdBytes];
    std::memcpy(ad, header, kContainerHeaderBytes);
    std::memcpy(ad + kContainerHeaderBytes, indexBytes, sizeof indexBytes);
    // The flag is 1 only for the final block, so a final block's tag fails if it is opened at any
    // other position.
    ad[kAdBytes - 1] = index + 1 == blocks ? 1 : 0;

    long result = 0;
    if (seal) {
        // The ciphertext fills the first B output bytes, followed by the 16-byte tag.
        aeadSeal(key, nonce, ad, sizeof ad, input, block, output, output + block);
        result = static_cast<long>(block + kContainerTagBytes);
    } else if (aeadOpen(key, nonce, ad, sizeof ad, input, block, input + block, output)) {
        result = static_cast<long>(block);
    } else {
        // After a failed opening the output's B bytes are left zero.
        sodium_memzero(output, block);
    }
    // The derived key is wiped on every path that reached the derivation.
    sodium_memzero(key, sizeof key);
    return result;
}

}  // namespace quavora
