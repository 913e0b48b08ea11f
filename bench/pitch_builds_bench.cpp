// The offline pitch analysis of two builds of libquavora_audio in one process:
// each library is loaded on its own (RTLD_LOCAL), and qx_analyze_pitch of
// each runs over the same WAV file in alternated order, round after round,
// timed by this thread's CPU time. Used to check that a change to the
// detector costs no more CPU than the build before it.
// Usage: pitch_builds_bench NEW.so OLD.so WAV [rounds]   (16-bit mono WAV; default 11 rounds)
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "process_timing.h"

namespace {

using Analyze = int (*)(const float*, int, int, float*, int, double, float, float);

bool readWav(const char* path, std::vector<float>& x, int& rate) {
    std::ifstream f(path, std::ios::binary);
    char riff[12];
    if (!f.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0) return false;
    char id[4];
    uint32_t size = 0;
    int channels = 0;
    while (f.read(id, 4) && f.read(reinterpret_cast<char*>(&size), 4)) {
        if (std::memcmp(id, "fmt ", 4) == 0) {
            std::vector<char> fmt(size);
            f.read(fmt.data(), size);
            uint16_t ch;
            uint32_t r;
            std::memcpy(&ch, fmt.data() + 2, 2);
            std::memcpy(&r, fmt.data() + 4, 4);
            channels = ch;
            rate = static_cast<int>(r);
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (channels != 1) return false;
            std::vector<int16_t> pcm(size / 2);
            f.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
            x.resize(pcm.size());
            for (size_t i = 0; i < pcm.size(); ++i) x[i] = pcm[i] / 32768.0f;
            return true;
        } else {
            f.seekg(size + (size & 1), std::ios::cur);
        }
    }
    return false;
}

Analyze load(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    return reinterpret_cast<Analyze>(dlsym(lib, "qx_analyze_pitch"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: pitch_builds_bench NEW.so OLD.so WAV [rounds]\n");
        return 2;
    }
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 11;
    std::vector<float> x;
    int rate = 0;
    if (!readWav(argv[3], x, rate) || rate < 1) return 1;
    const Analyze analyze[2] = {load(argv[1]), load(argv[2])};
    if (analyze[0] == nullptr || analyze[1] == nullptr) return 1;
    const int hop = rate / 100;
    std::vector<float> out(x.size() / static_cast<size_t>(hop) + 2);
    std::vector<double> cpu[2];
    for (int r = -1; r < rounds; ++r) {  // round -1 warms both up
        for (int k = 0; k < 2; ++k) {
            const int side = (r + k) % 2 == 0 ? 0 : 1;
            const double t0 = bench::threadCpu();
            analyze[side](x.data(), static_cast<int>(x.size()), rate, out.data(), static_cast<int>(out.size()), 0.01,
                          0.9f, -45.0f);
            if (r >= 0) cpu[side].push_back(bench::threadCpu() - t0);
        }
    }
    const double a = bench::median(cpu[0]), b = bench::median(cpu[1]);
    std::printf("%.1f s of audio, hop 10 ms: CPU seconds, medians of %d alternated rounds: new %.4f, old %.4f, "
                "ratio %.3f\n",
                static_cast<double>(x.size()) / rate, rounds, a, b, a / b);
    return 0;
}
