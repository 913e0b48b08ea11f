// Container block benchmark, run on demand (make bench): 1 GiB of data sealed
// block by block (4096 blocks of 256 KiB) through qx_project_container_block,
// and the sealed blocks opened again, in MB/s (10^6 bytes), against the same
// AEAD work in the same process: OpenSSL's ChaCha20-Poly1305 (EVP) sealing and
// opening each block with a nonce of its own and a 16-byte tag, into the same
// block buffer. Both sides stream their output through one block buffer, as a
// writer does before it writes the block out; ours also derives each block's
// key (HKDF), which OpenSSL is not asked to do. Thread CPU time, medians of 5
// alternated rounds after one warm-up each.
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/qx.h"

namespace {

constexpr size_t kBlock = 262144;
constexpr size_t kBlocks = 4096;
constexpr size_t kTotal = kBlock * kBlocks;

double cpuSeconds(const std::function<void()>& f) {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void fail(const char* what) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
}

}  // namespace

// ChaCha20-Poly1305 through OpenSSL, one block: sealed (text then tag) or
// opened (tag checked); false on failure.
bool peerBlock(EVP_CIPHER_CTX* ctx, const uint8_t* key, uint64_t index, const uint8_t* in, size_t length, bool seal,
               uint8_t* out) {
    uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(index >> (8 * i));
    const size_t text = seal ? length : length - 16;
    int n = 0;
    if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce, seal ? 1 : 0) != 1) return false;
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in + text)) != 1) return false;
    if (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(text)) != 1) return false;
    int m = 0;
    if (EVP_CipherFinal_ex(ctx, out + n, &m) != 1) return false;
    return !seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + text) == 1;
}

int main() {
    std::vector<uint8_t> data(kTotal);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kTotal; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&data[i], &x, 8);
    }
    uint8_t header[64] = {'Q', 'U', 'A', 'V', 'O', 'R', 'A', 0x06};
    for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<uint8_t>(kBlock >> (8 * i));
    for (int i = 0; i < 8; ++i) header[12 + i] = static_cast<uint8_t>(uint64_t(kTotal) >> (8 * i));
    for (int i = 20; i < 64; ++i) header[i] = static_cast<uint8_t>(i * 37);
    // The sealed blocks to open, made once.
    std::vector<uint8_t> sealed(kBlocks * (kBlock + 16));
    for (size_t i = 0; i < kBlocks; ++i)
        if (qx_project_container_block(header, i, &data[i * kBlock], kBlock, 1, &sealed[i * (kBlock + 16)]) !=
            long(kBlock + 16))
            fail("seal");
    std::vector<uint8_t> block(kBlock + 16);

    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x77 + i);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) fail("EVP_CIPHER_CTX_new");
    std::vector<uint8_t> peerSealed(kBlocks * (kBlock + 16));
    for (size_t i = 0; i < kBlocks; ++i)
        if (!peerBlock(ctx, key, i, &data[i * kBlock], kBlock, true, &peerSealed[i * (kBlock + 16)])) fail("peer seal");

    auto ourSeal = [&] {
        for (size_t i = 0; i < kBlocks; ++i)
            if (qx_project_container_block(header, i, &data[i * kBlock], kBlock, 1, block.data()) != long(kBlock + 16))
                fail("seal");
    };
    auto ourOpen = [&] {
        for (size_t i = 0; i < kBlocks; ++i)
            if (qx_project_container_block(header, i, &sealed[i * (kBlock + 16)], kBlock + 16, 0, block.data()) !=
                long(kBlock))
                fail("open");
    };
    auto theirSeal = [&] {
        for (size_t i = 0; i < kBlocks; ++i)
            if (!peerBlock(ctx, key, i, &data[i * kBlock], kBlock, true, block.data())) fail("peer seal");
    };
    auto theirOpen = [&] {
        for (size_t i = 0; i < kBlocks; ++i)
            if (!peerBlock(ctx, key, i, &peerSealed[i * (kBlock + 16)], kBlock + 16, false, block.data()))
                fail("peer open");
    };
    ourSeal();
    theirSeal();
    ourOpen();
    theirOpen();
    std::vector<double> seal, open, peerSeal, peerOpen;
    for (int run = 0; run < 5; ++run) {
        seal.push_back(cpuSeconds(ourSeal));
        if (std::memcmp(block.data(), &sealed[(kBlocks - 1) * (kBlock + 16)], kBlock + 16) != 0) fail("sealed bytes differ");
        peerSeal.push_back(cpuSeconds(theirSeal));
        open.push_back(cpuSeconds(ourOpen));
        if (std::memcmp(block.data(), &data[(kBlocks - 1) * kBlock], kBlock) != 0) fail("opened bytes differ");
        peerOpen.push_back(cpuSeconds(theirOpen));
    }
    EVP_CIPHER_CTX_free(ctx);
    const double mb = kTotal / 1e6;
    std::printf("Container blocks: 1 GiB in 4096 blocks of 256 KiB, ChaCha20-Poly1305, in-process CPU time\n"
                "(medians of 5 alternated rounds after one warm-up each)\n");
    std::printf("  seal:  ours %7.0f MB/s   OpenSSL EVP %7.0f MB/s   ratio (CPU ours / OpenSSL) %.2f\n",
                mb / median(seal), mb / median(peerSeal), median(seal) / median(peerSeal));
    std::printf("  open:  ours %7.0f MB/s   OpenSSL EVP %7.0f MB/s   ratio (CPU ours / OpenSSL) %.2f\n",
                mb / median(open), mb / median(peerOpen), median(open) / median(peerOpen));
    return 0;
}
