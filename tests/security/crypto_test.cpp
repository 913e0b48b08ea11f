// Project signatures and container blocks: published test vectors for the
// primitives, then the plain functions' rules (small-order keys, the root
// key text, the container header, block lengths, indices and tampering).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/qx.h"
#include "security/built_in_keys.h"
#include "security/project_crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the text two digits at a time, so an odd trailing digit is dropped and "" gives an empty
// vector; each pair is parsed as base 16, which lets "72" become the one byte 0x72. It is only
// given the fixed hex literals below.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes two lower-case digits per byte, high nibble first, matching the form of the vector
// strings so results compare as text; for example, 0xaf becomes "af".
std::string hexOf(const uint8_t* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}
std::string hexOf(const Bytes& b) { return hexOf(b.data(), b.size()); }

// RFC 8032, section 7.1: TEST 1 to 3 and TEST SHA(abc).
struct Ed25519Vector {
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
};
// Each entry pairs a 32-byte seed with its expected public key, message and 64-byte signature, all
// as hex; the first message is empty, which the test uses to check the plain layer's rule on empty
// messages.
const Ed25519Vector kEd25519[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(ProjectSignatures, Rfc8032Vectors) {
    for (const Ed25519Vector& v : kEd25519) {
        SCOPED_TRACE(v.publicKey);
        const Bytes seed = hex(v.seed);
        const Bytes seedBefore = seed;
        // The key block is 96 bytes: the seed (bytes 0-31), the public key (32-63) and the public
        // key again (64-95), as the checks below require.
        Bytes keys(96);
        ASSERT_EQ(1, qx_project_keys(seed.data(), keys.data()));
        EXPECT_EQ(seedBefore, seed) << "the caller's seed must not change";
        // Secret key = seed, public key; the block ends with the public key again.
        EXPECT_EQ(v.seed, hexOf(keys.data(), 32));
        EXPECT_EQ(v.publicKey, hexOf(keys.data() + 32, 32));
        EXPECT_EQ(v.publicKey, hexOf(keys.data() + 64, 32));

        const Bytes message = hex(v.message);
        const Bytes expected = hex(v.signature);
        Bytes signature(64, 0xEE);
        // Only the first vector has an empty message; it checks that both sign and verify refuse
        // length 0, then skips the signing comparison.
        if (message.empty()) {
            // The plain layer signs and verifies only messages of at least one byte.
            const uint8_t none = 0;
            EXPECT_EQ(0, qx_project_sign(keys.data(), &none, 0, signature.data()));
            EXPECT_EQ(0, qx_project_verify(keys.data() + 64, &none, 0, expected.data()));
            continue;
        }
        ASSERT_EQ(1, qx_project_sign(keys.data(), message.data(), static_cast<int>(message.size()), signature.data()));
        EXPECT_EQ(v.signature, hexOf(signature));
        // Verification uses the public key at offset 64 and the published signature, not the one
        // just made, so signing and verifying are checked separately.
        EXPECT_EQ(1, qx_project_verify(keys.data() + 64, message.data(), static_cast<int>(message.size()), expected.data()));
    }
}

TEST(ProjectSignatures, SameSeedSameKeysAndEveryChangedByteFails) {
    Bytes seed(32);
    // Seed bytes are i*29+7 wrapped to 8 bits (0x07, 0x24, ...), just a fixed non-trivial seed.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 29 + 7);
    Bytes a(96), b(96);
    ASSERT_EQ(1, qx_project_keys(seed.data(), a.data()));
    ASSERT_EQ(1, qx_project_keys(seed.data(), b.data()));
    // Key generation must be deterministic: the same seed gives identical 96-byte blocks.
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::equal(a.begin() + 64, a.end(), a.begin() + 32));

    const std::string text = "project summary: song.json 4f2a, take-3.wav 9c1d, 2 tracks";
    const Bytes message(text.begin(), text.end());
    Bytes signature(64);
    ASSERT_EQ(1, qx_project_sign(a.data(), message.data(), static_cast<int>(message.size()), signature.data()));
    const uint8_t* publicKey = a.data() + 64;
    ASSERT_EQ(1, qx_project_verify(publicKey, message.data(), static_cast<int>(message.size()), signature.data()));
    // Flips the low bit of each message byte in turn; every one-bit change must make verification
    // fail.
    for (size_t i = 0; i < message.size(); ++i) {
        Bytes changed = message;
        changed[i] ^= 0x01;
        EXPECT_EQ(0, qx_project_verify(publicKey, changed.data(), static_cast<int>(changed.size()), signature.data()))
            << "message byte " << i;
    }
    for (size_t i = 0; i < signature.size(); ++i) {
        Bytes changed = signature;
        // Flips the top bit of each of the 64 signature bytes, covering both the R half and the S
        // half.
        changed[i] ^= 0x80;
        EXPECT_EQ(0, qx_project_verify(publicKey, message.data(), static_cast<int>(message.size()), changed.data()))
            << "signature byte " << i;
    }
    // A shorter or longer message, another key.
    EXPECT_EQ(0, qx_project_verify(publicKey, message.data(), static_cast<int>(message.size()) - 1, signature.data()));
    Bytes other(96);
    // A one-bit change in the seed gives a different key pair, under which the original signature
    // must not verify.
    seed[0] ^= 1;
    ASSERT_EQ(1, qx_project_keys(seed.data(), other.data()));
    EXPECT_EQ(0, qx_project_verify(other.data() + 64, message.data(), static_cast<int>(message.size()), signature.data()));
}

TEST(ProjectSignatures, SmallOrderKeysNeverVerify) {
    // The eight points of small order and non-canonical encodings of some.
    const char* kSmallOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "0100000000000000000000000000000000000000000000000000000000000080",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    // Under the identity key, R = B and S = 1 satisfy S.B = R + h.A for any
    // message: only the key check stands between it and a forgery.
    const Bytes forged = hex("5866666666666666666666666666666666666666666666666666666666666666"
                             "0100000000000000000000000000000000000000000000000000000000000000");
    const uint8_t message[] = {'p', 'r', 'o', 'j', 'e', 'c', 't'};
    for (const char* key : kSmallOrder) {
        const Bytes publicKey = hex(key);
        // The key check must reject each listed encoding by itself, and verification must also
        // refuse the forged signature, so both the direct check and the path through verify are
        // covered.
        EXPECT_FALSE(quavora::acceptablePublicKey(publicKey.data())) << key;
        EXPECT_EQ(0, qx_project_verify(publicKey.data(), message, sizeof message, forged.data())) << key;
    }
    // A control: a real public key from the published vectors must pass the same check, so the
    // rejections above are not caused by rejecting everything.
    EXPECT_TRUE(quavora::acceptablePublicKey(hex(kEd25519[1].publicKey).data()));
}

TEST(ProjectSignatures, RootKeyText) {
    // The built-in text reads as an acceptable key; signatures made by other
    // keys do not verify under it.
    uint8_t root[32];
    // The built-in root key text must parse into 32 bytes before it can be checked as a key.
    ASSERT_TRUE(quavora::publicKeyFromHex(quavora::kRootPublicKeyHex, root));
    EXPECT_TRUE(quavora::acceptablePublicKey(root));
    // Builds a key pair from a seed of 0x42 bytes; it is not the root key, so its signatures must
    // fail under the root.
    const Bytes keys = [] {
        Bytes seed(32, 0x42), out(96);
        qx_project_keys(seed.data(), out.data());
        return out;
    }();
    const uint8_t message[] = {1, 2, 3};
    uint8_t signature[64];
    ASSERT_EQ(1, qx_project_sign(keys.data(), message, 3, signature));
    EXPECT_EQ(0, qx_project_verify_root(message, 3, signature));
    // The root check follows the plain layer's rules: a null message or length 0 gives 0 even with
    // a signature present.
    EXPECT_EQ(0, qx_project_verify_root(nullptr, 3, signature));
    EXPECT_EQ(0, qx_project_verify_root(message, 0, signature));

    // Parsing: two lower-case digits a byte, high digit first.
    const std::string good = kEd25519[2].publicKey;
    uint8_t parsed[32];
    ASSERT_TRUE(quavora::publicKeyFromHex(good.c_str(), parsed));
    EXPECT_EQ(good, hexOf(parsed, 32));
    std::string upper = good;
    // Upper-case digits are refused even though they are valid hex.
    upper[1] = 'C';  // "fC..."
    std::string blank = good;
    // A space in place of one digit must make parsing fail.
    blank[40] = ' ';
    // 63 characters is one digit short of 32 bytes.
    const std::string shortText = good.substr(0, 63);
    // "0x" plus 62 digits is still 64 characters, so this case is refused for its characters and
    // not for its length.
    for (const std::string& bad : {upper, blank, shortText, std::string("0x") + good.substr(2)}) {
        // out starts as {7, 0, ...}; after each failed parse out[0] must still be 7, so a failed
        // parse must not write partial output.
        uint8_t out[32] = {7};
        EXPECT_FALSE(quavora::publicKeyFromHex(bad.c_str(), out)) << bad;
        EXPECT_EQ(7, out[0]) << "output written for " << bad;
    }
}

TEST(ProjectSignatures, PlainLayerRejectsNullsAndEmptyMessages) {
    uint8_t seed[32] = {1}, keys[96], signature[64], message[4] = {1, 2, 3, 4};
    // Each null pointer or negative length is refused with 0, and each case is paired with a
    // successful call using the same buffers.
    EXPECT_EQ(0, qx_project_keys(nullptr, keys));
    EXPECT_EQ(0, qx_project_keys(seed, nullptr));
    ASSERT_EQ(1, qx_project_keys(seed, keys));
    EXPECT_EQ(0, qx_project_sign(nullptr, message, 4, signature));
    EXPECT_EQ(0, qx_project_sign(keys, nullptr, 4, signature));
    EXPECT_EQ(0, qx_project_sign(keys, message, -1, signature));
    EXPECT_EQ(0, qx_project_sign(keys, message, 4, nullptr));
    ASSERT_EQ(1, qx_project_sign(keys, message, 4, signature));
    EXPECT_EQ(0, qx_project_verify(nullptr, message, 4, signature));
    EXPECT_EQ(0, qx_project_verify(keys + 64, nullptr, 4, signature));
    // Verify refuses length 0 even with a valid key and signature, matching the empty-message rule
    // above.
    EXPECT_EQ(0, qx_project_verify(keys + 64, message, 0, signature));
    EXPECT_EQ(0, qx_project_verify(keys + 64, message, 4, nullptr));
    EXPECT_EQ(1, qx_project_verify(keys + 64, message, 4, signature));
}

// RFC 5869's test cases 1 to 3 with SHA-512 in place of SHA-256; the outputs
// were computed with OpenSSL's HKDF and Python's cryptography package, which agree.
TEST(ProjectContainer, HkdfSha512Vectors) {
    struct Case {
        Bytes ikm, salt, info;
        const char* okm;
    };
    // Builds the bytes from..to-1; for example, range(0x00, 0x0d) is the 13 bytes 00 to 0c.
    auto range = [](int from, int to) {
        Bytes b;
        for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
        return b;
    };
    const Case cases[] = {
        {Bytes(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa),
         "832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925d7cb"},
        {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
         "ce6c97192805b346e6161e821ed165673b84f400a2b514b2fe23d84cd189ddf1b695b48cbd1c8388441137b3ce28f16aa64ba33ba466b24"
         "df6cfcb021ecff235f6a2056ce3af1de44d572097a8505d9e7a93"},
        {Bytes(22, 0x0b), Bytes(), Bytes(),
         "f5fa02b18298a72a8c23898a8703472c6eb179dc204c03425c970e3b164bf90fff22d04836d0e2343bac"},
    };
    for (const Case& c : cases) {
        // The output length comes from the expected text: two hex digits per byte.
        Bytes okm(std::string(c.okm).size() / 2);
        ASSERT_TRUE(quavora::hkdfSha512(okm.data(), okm.size(), c.ikm.data(), c.ikm.size(), c.salt.data(), c.salt.size(),
                                        c.info.data(), c.info.size()));
        EXPECT_EQ(c.okm, hexOf(okm));
    }
    uint8_t tooLong[1];
    // The limit is 255 hash blocks of 64 bytes (16320 bytes); asking for one more must fail. The
    // buffer holds one byte, so the length check has to come before any output is written.
    EXPECT_FALSE(quavora::hkdfSha512(tooLong, 255 * 64 + 1, nullptr, 0, nullptr, 0, nullptr, 0));
}

// RFC 8439, section 2.8.2 (sealing) and appendix A.5 (opening).
TEST(ProjectContainer, ChaCha20Poly1305Vectors) {
    {
        Bytes key;
        // The key is the 32 bytes 0x80 to 0x9f.
        for (int i = 0x80; i < 0xa0; ++i) key.push_back(static_cast<uint8_t>(i));
        const Bytes nonce = hex("070000004041424344454647");
        const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
        const std::string text =
            "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
            "would be it.";
        const Bytes plain(text.begin(), text.end());
        // The ciphertext is as long as the plaintext, and the 16-byte tag is written separately.
        Bytes cipher(plain.size()), tag(16);
        quavora::aeadSeal(key.data(), nonce.data(), ad.data(), ad.size(), plain.data(), plain.size(), cipher.data(),
                          tag.data());
        EXPECT_EQ("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
                  "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9d"
                  "e576d26586cec64b6116",
                  hexOf(cipher));
        EXPECT_EQ("1ae10b594f09e26a7e902ecbd0600691", hexOf(tag));
    }
    {
        const Bytes key = hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
        const Bytes nonce = hex("000000000102030405060708");
        const Bytes ad = hex("f33388860000000000004e91");
        const Bytes cipher = hex(
            "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b01"
            "00d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e2b35"
            "06383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f8"
            "3fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a67276"
            "27097a1049e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b");
        Bytes tag = hex("eead9d67890cbb22392336fea1851f38");
        Bytes plain(cipher.size());
        ASSERT_TRUE(quavora::aeadOpen(key.data(), nonce.data(), ad.data(), ad.size(), cipher.data(), cipher.size(),
                                      tag.data(), plain.data()));
        const std::string text(plain.begin(), plain.end());
        // The opened text must begin with the known sentence at position 0.
        EXPECT_EQ(0u, text.find("Internet-Drafts are draft documents valid for a maximum of six months"));
        EXPECT_EQ("/\u201cwork in progress./\u201d", text.substr(text.size() - 25));
        // One changed tag bit must make opening fail.
        tag[0] ^= 1;
        EXPECT_FALSE(quavora::aeadOpen(key.data(), nonce.data(), ad.data(), ad.size(), cipher.data(), cipher.size(),
                                       tag.data(), plain.data()));
    }
}

// A container of L bytes with a fixed salt and base nonce.
Bytes header(uint64_t length) {
    // The header is 64 bytes. Bytes 0-11 are a fixed prefix, where byte 7 and bytes 8-11 are the
    // ones the header-rule test changes. Bytes 12-19 hold the length, 20-51 the salt and 52-63 the
    // base nonce.
    Bytes h = {'Q', 'U', 'A', 'V', 'O', 'R', 'A', 0x06, 0x00, 0x00, 0x04, 0x00};
    // The length is little-endian; for example, 262145 = 0x40001 gives 01 00 04 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(length >> (8 * i)));
    // The salt bytes are i*13+1: 01, 0e, 1b, ...
    for (int i = 0; i < 32; ++i) h.push_back(static_cast<uint8_t>(i * 13 + 1));
    // The base nonce is e0 to eb.
    for (int i = 0; i < 12; ++i) h.push_back(static_cast<uint8_t>(0xe0 + i));
    return h;
}

// Bytes are i*7+3 wrapped to 8 bits, so blocks have varied content and a misplaced byte shows up.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// Sealed blocks of a 262145-byte container under the container key a0..bf,
// computed independently with Python's cryptography package (HKDF-SHA512,
// ChaCha20-Poly1305) from the header layout, nonce and associated data rules.
TEST(ProjectContainer, KnownSealedBlocks) {
    Bytes containerKey;
    for (int i = 0xa0; i < 0xc0; ++i) containerKey.push_back(static_cast<uint8_t>(i));
    const Bytes h = header(262145);
    // Pins the header layout so the independently computed blocks below match the header actually
    // used.
    EXPECT_EQ("515541564f524106000004000100040000000000010e1b2835424f5c697683909daab7c4d1deebf805121f2c394653606d7a879"
              "4e0e1e2e3e4e5e6e7e8e9eaeb",
              hexOf(h));
    const Bytes plain0 = pattern(262144);
    Bytes sealed0(262160);
    // With true, the function seals and returns the bytes written: a full 262144-byte block plus a
    // 16-byte tag is 262160.
    ASSERT_EQ(262160, quavora::containerBlock(containerKey.data(), h.data(), 0, plain0.data(), plain0.size(), true,
                                              sealed0.data()));
    // The first 16 ciphertext bytes are compared, and the line below compares the tag, which
    // starts at offset 262144.
    EXPECT_EQ("b08d51e1737a82dfd4523e13e207ab09", hexOf(sealed0.data(), 16));
    EXPECT_EQ("a09010da9c6b2edb8c10f005a4423446", hexOf(sealed0.data() + 262144, 16));
    const uint8_t plain1 = 0x5a;
    Bytes sealed1(17);
    // Block 1 of a 262145-byte container holds the single remaining byte, so it seals to 1 + 16 =
    // 17 bytes.
    ASSERT_EQ(17, quavora::containerBlock(containerKey.data(), h.data(), 1, &plain1, 1, true, sealed1.data()));
    EXPECT_EQ("a1a2881f43835f637bf63fe2e6a6fc4503", hexOf(sealed1));
    Bytes opened(262144);
    // With false, the function opens and returns the plaintext length.
    ASSERT_EQ(262144, quavora::containerBlock(containerKey.data(), h.data(), 0, sealed0.data(), sealed0.size(), false,
                                              opened.data()));
    EXPECT_EQ(plain0, opened);
}

TEST(ProjectContainer, TwoBlocksOfL262145) {
    const Bytes h = header(262145);
    const Bytes plain = pattern(262145);
    Bytes sealed0(262160), sealed1(17);
    // This entry point takes no key argument. The fifth argument, 1, means seal; block 0 must be
    // exactly 262144 bytes because the container continues past it.
    ASSERT_EQ(262160, qx_project_container_block(h.data(), 0, plain.data(), 262144, 1, sealed0.data()));
    ASSERT_EQ(17, qx_project_container_block(h.data(), 1, plain.data() + 262144, 1, 1, sealed1.data()));
    // Wrong lengths for the block and an index past the end.
    Bytes scratch(262160 + 16);
    // Block lengths are fixed by the header length: 262145 or 262143 bytes for block 0, or 2 bytes
    // for the one-byte last block, are all refused.
    EXPECT_EQ(0, qx_project_container_block(h.data(), 0, plain.data(), 262145, 1, scratch.data()));
    EXPECT_EQ(0, qx_project_container_block(h.data(), 0, plain.data(), 262143, 1, scratch.data()));
    EXPECT_EQ(0, qx_project_container_block(h.data(), 1, plain.data(), 2, 1, scratch.data()));
    // 262145 bytes make two blocks (indices 0 and 1), so index 2 is past the end.
    EXPECT_EQ(0, qx_project_container_block(h.data(), 2, plain.data(), 1, 1, scratch.data()));
    // When opening, the input must be the sealed length: 16 bytes for block 1 would be a bare tag,
    // and 262144 for block 0 lacks its tag.
    EXPECT_EQ(0, qx_project_container_block(h.data(), 1, sealed1.data(), 16, 0, scratch.data()));
    EXPECT_EQ(0, qx_project_container_block(h.data(), 0, sealed0.data(), 262144, 0, scratch.data()));
    // Blocks open in any order.
    Bytes opened1(1), opened0(262144);
    // Block 1 opens before block 0, so each block opens without needing the others.
    ASSERT_EQ(1, qx_project_container_block(h.data(), 1, sealed1.data(), 17, 0, opened1.data()));
    ASSERT_EQ(262144, qx_project_container_block(h.data(), 0, sealed0.data(), 262160, 0, opened0.data()));
    EXPECT_EQ(plain[262144], opened1[0]);
    EXPECT_TRUE(std::equal(opened0.begin(), opened0.end(), plain.begin()));
}

TEST(ProjectContainer, BlockFailsElsewhereAndLeavesNoPlaintext) {
    // Three full blocks: block 0 and block 1 have the same length, so only
    // the index tells them apart.
    const uint64_t length = 3 * 262144;
    const Bytes h = header(length);
    const Bytes plain = pattern(262144);
    Bytes sealed(262160);
    ASSERT_EQ(262160, qx_project_container_block(h.data(), 0, plain.data(), 262144, 1, sealed.data()));

    // The output starts filled with 0xCC; after a failed open every byte must be 0, so no partly
    // decrypted data is left behind.
    auto openFails = [&](const Bytes& head, uint64_t index, const Bytes& input, const char* what) {
        Bytes out(262144, 0xCC);
        EXPECT_EQ(0, qx_project_container_block(head.data(), index, input.data(), static_cast<int>(input.size()), 0,
                                                out.data()))
            << what;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) << what << ": output not wiped";
    };
    // Blocks 0 and 1 are both full here, so this open has the right length and fails only because
    // of the index.
    openFails(h, 1, sealed, "another index");
    Bytes salt = h;
    // Offset 25 lies in the salt (bytes 20-51).
    salt[20 + 5] ^= 1;
    openFails(salt, 0, sealed, "another salt");
    Bytes nonce = h;
    // Offset 63 is the last byte of the base nonce (bytes 52-63).
    nonce[52 + 11] ^= 1;
    openFails(nonce, 0, sealed, "another nonce");
    nonce = h;
    // Offset 52 is the first nonce byte, so the prefix of the nonce must count as well as the part
    // the index changes.
    nonce[52] ^= 1;  // a byte of the nonce that the index is not mixed into
    openFails(nonce, 0, sealed, "another nonce prefix");
    // With one more byte, block 0 is still full length, so only the header's length field differs,
    // and that must be enough to make opening fail.
    openFails(header(length + 1), 0, sealed, "another length");
    // The offsets changed are the first, middle and last ciphertext bytes, then the first and last
    // tag bytes.
    for (size_t at : {size_t(0), size_t(131072), size_t(262143), size_t(262144), size_t(262159)}) {
        Bytes tampered = sealed;
        tampered[at] ^= 0x40;
        openFails(h, 0, tampered, ("changed byte " + std::to_string(at)).c_str());
    }
    // The untouched block still opens.
    Bytes out(262144);
    // The same inputs without changes still open, so the failures above come from the changed
    // inputs alone.
    EXPECT_EQ(262144, qx_project_container_block(h.data(), 0, sealed.data(), 262160, 0, out.data()));
}

TEST(ProjectContainer, HeaderRules) {
    const uint8_t one = 1;
    Bytes out(32);
    struct Case {
        const char* what;
        Bytes head;
    };
    std::vector<Case> cases;
    // Each header below is refused even for a one-byte block that would fit a one-byte container.
    cases.push_back({"length 0", header(0)});
    // 8589934593 is 8 GiB plus one byte, just above the largest allowed length.
    cases.push_back({"length above 8 GiB", header(8589934593ull)});
    Bytes sig = header(1);
    sig[7] = 0x05;
    cases.push_back({"signature byte", sig});
    Bytes lower = header(1);
    lower[0] = 'q';
    cases.push_back({"signature case", lower});
    Bytes size = header(1);
    size[9] = 0x00;
    // Bytes 8-11 are the block size in little-endian order; 00 00 08 00 is 524288, not the 262144
    // these containers use.
    size[10] = 0x08;  // 524288
    cases.push_back({"block size", size});
    for (const Case& c : cases) {
        EXPECT_EQ(0, qx_project_container_block(c.head.data(), 0, &one, 1, 1, out.data())) << c.what;
    }
    // The largest container: its last block is block 32767, a full one.
    const Bytes largest = header(8589934592ull);
    const Bytes plain = pattern(262144);
    Bytes sealed(262160);
    // 8589934592 / 262144 = 32768 full blocks, so index 32767 is the last block and index 32768 is
    // past the end.
    EXPECT_EQ(262160, qx_project_container_block(largest.data(), 32767, plain.data(), 262144, 1, sealed.data()));
    EXPECT_EQ(0, qx_project_container_block(largest.data(), 32768, plain.data(), 262144, 1, sealed.data()));
    // An index whose block offset overflows 64 bits is past the end too.
    EXPECT_EQ(0, qx_project_container_block(largest.data(), ~0ull, plain.data(), 262144, 1, sealed.data()));
    // Null pointers and a negative length.
    const Bytes h = header(1);
    EXPECT_EQ(0, qx_project_container_block(nullptr, 0, &one, 1, 1, out.data()));
    EXPECT_EQ(0, qx_project_container_block(h.data(), 0, nullptr, 1, 1, out.data()));
    EXPECT_EQ(0, qx_project_container_block(h.data(), 0, &one, 1, 1, nullptr));
    EXPECT_EQ(0, qx_project_container_block(h.data(), 0, &one, -1, 1, out.data()));
    // A control: the same header and buffers succeed, giving 1 + 16 = 17, so the refusals above
    // come from the null or negative argument alone.
    EXPECT_EQ(17, qx_project_container_block(h.data(), 0, &one, 1, 1, out.data()));
}

}  // namespace
