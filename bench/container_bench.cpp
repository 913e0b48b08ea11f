// Container block benchmark, run on demand (make bench): 1 GiB of data sealed
// block by block (4096 blocks of 256 KiB) through qx_project_container_block,
// and the sealed blocks opened again, in MB/s (10^6 bytes), against `openssl
// enc -chacha20` over the same 1 GiB from a file in the page cache to
// /dev/null. Like openssl, each side reads its 1 GiB from memory and streams
// its output: every block is sealed (or opened) into one block buffer, as a
// writer does before it writes the block out. Median of 3 runs each. The data
// file goes to a work folder (argument 1, default container-work beside the
// executable) and is removed at the end.
#include <sys/wait.h>
#include <unistd.h>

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

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

int main(int argc, char** argv) {
    std::string work;
    if (argc > 1) {
        work = argv[1];
    } else {
        const std::string self = argv[0];
        const size_t slash = self.rfind('/');
        work = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/container-work";
    }
    if (std::system(("mkdir -p " + work).c_str()) != 0) fail("mkdir");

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

    const std::string file = work + "/data-1g.bin";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, kTotal, f) != kTotal || std::fclose(f) != 0) fail("write data");
    const std::string openssl = "openssl enc -chacha20 -K " + std::string(64, '7') + " -iv " + std::string(32, '3') +
                                " -in " + file + " -out /dev/null";

    std::vector<double> seal, open, peer;
    for (int run = 0; run < 3; ++run) {
        seal.push_back(seconds([&] {
            for (size_t i = 0; i < kBlocks; ++i)
                if (qx_project_container_block(header, i, &data[i * kBlock], kBlock, 1, block.data()) != long(kBlock + 16))
                    fail("seal");
        }));
        if (std::memcmp(block.data(), &sealed[(kBlocks - 1) * (kBlock + 16)], kBlock + 16) != 0) fail("sealed bytes differ");
        open.push_back(seconds([&] {
            for (size_t i = 0; i < kBlocks; ++i)
                if (qx_project_container_block(header, i, &sealed[i * (kBlock + 16)], kBlock + 16, 0, block.data()) !=
                    long(kBlock))
                    fail("open");
        }));
        if (std::memcmp(block.data(), &data[(kBlocks - 1) * kBlock], kBlock) != 0) fail("opened bytes differ");
        peer.push_back(seconds([&] {
            if (std::system(openssl.c_str()) != 0) fail("openssl");
        }));
    }
    std::remove(file.c_str());
    const double mb = kTotal / 1e6;
    std::printf("Container blocks: 1 GiB in 4096 blocks of 256 KiB (median of 3 runs each)\n");
    std::printf("  seal:  %7.0f MB/s   open: %7.0f MB/s   openssl enc -chacha20: %7.0f MB/s\n", mb / median(seal),
                mb / median(open), mb / median(peer));
    std::printf("  ratio to openssl (goal: at least 1): seal %.2f, open %.2f\n", median(peer) / median(seal),
                median(peer) / median(open));
    return 0;
}
