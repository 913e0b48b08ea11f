// A small command-line program over the shipped library, so that the
// benchmarks start our side the way they start a peer (a whole process:
// start-up, loading the library, reading the input, writing the result).
//   quavora_files_tool decode SOURCE DESTINATION RATE
//   quavora_files_tool waveform CACHE VALUES_PER_SECOND    (writes the values as floats)
//   quavora_files_tool pitch WAV HOP_FRAMES                (prints "seconds hz" per reading)
// The pitch command reads a 16-bit PCM WAV file (mono, or the first channel)
// and analyses it with the settings the application uses offline (clarity
// 0.9, gate -45 dB); a reading without pitch prints 0 Hz, as aubiopitch does.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/qx.h"
#include "files/cache_format.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: quavora_files_tool decode SOURCE DESTINATION RATE\n"
                 "       quavora_files_tool waveform CACHE VALUES_PER_SECOND\n"
                 "       quavora_files_tool pitch WAV HOP_FRAMES\n");
    return 2;
}

// Float samples that are not zeroed first, on transparent huge pages where
// the system offers them: the whole recording is in memory, as the
// application holds it, without a page fault every 4 KiB.
struct Samples {
    float* data = nullptr;
    size_t count = 0;
    ~Samples() { std::free(data); }
    bool allocate(size_t n) {
        constexpr size_t kHuge = 2u << 20;
        const size_t bytes = (n * sizeof(float) + kHuge - 1) / kHuge * kHuge;
        void* p = nullptr;
        if (n == 0 || posix_memalign(&p, kHuge, bytes) != 0) return false;
        madvise(p, bytes, MADV_HUGEPAGE);
        data = static_cast<float*>(p);
        count = n;
        return true;
    }
};

// The samples of a 16-bit PCM WAV file (mono, or its first channel) as
// float, read a block at a time; its rate in rate. False when the file is
// not one.
bool readWav(const char* path, int& rate, Samples& out) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    unsigned char riff[12];
    int channels = 0, bits = 0;
    rate = 0;
    bool ok = false;
    if (std::fread(riff, 1, 12, f) == 12 && std::memcmp(riff, "RIFF", 4) == 0 && std::memcmp(riff + 8, "WAVE", 4) == 0) {
        unsigned char chunk[8];
        while (std::fread(chunk, 1, 8, f) == 8) {
            const uint32_t size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<uint32_t>(chunk[7]) << 24;
            if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
                unsigned char fmt[16];
                if (std::fread(fmt, 1, 16, f) != 16) break;
                channels = fmt[2] | fmt[3] << 8;
                rate = static_cast<int>(fmt[4] | fmt[5] << 8 | fmt[6] << 16 | static_cast<uint32_t>(fmt[7]) << 24);
                bits = fmt[14] | fmt[15] << 8;
                if (std::fseek(f, static_cast<long>(size - 16 + (size & 1)), SEEK_CUR) != 0) break;
            } else if (std::memcmp(chunk, "data", 4) == 0) {
                if (bits != 16 || channels < 1) break;
                const size_t c = static_cast<size_t>(channels);
                if (!out.allocate(size / 2 / c)) break;
                std::vector<int16_t> block(65536 * c);
                size_t done = 0;
                while (done < out.count) {
                    const size_t want = std::min<size_t>(65536, out.count - done);
                    const size_t got = std::fread(block.data(), 2 * c, want, f);
                    for (size_t i = 0; i < got; ++i) out.data[done + i] = static_cast<float>(block[i * c]) / 32768.0f;
                    done += got;
                    if (got < want) break;
                }
                out.count = done;
                ok = done > 0;
                break;
            } else if (std::fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
                break;
            }
        }
    }
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "decode" && argc == 5) {
        const int r = qx_decode(argv[2], argv[3], std::atoi(argv[4]));
        if (r != 0) std::fprintf(stderr, "decode failed: %d\n", r);
        return r == 0 ? 0 : 1;
    }
    if (command == "waveform" && argc == 4) {
        const int perSecond = std::atoi(argv[3]);
        // Sized from the header: the frames the file holds over the bucket length, and one partial bucket.
        FILE* f = std::fopen(argv[2], "rb");
        unsigned char bytes[quavora::kCacheHeaderBytes];
        quavora::CacheHeader header;
        const bool read = f != nullptr && std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
        if (f != nullptr) std::fclose(f);
        if (!read || !quavora::parseCacheHeader(bytes, sizeof bytes, header) || perSecond < 1) return 1;
        const uint64_t perBucket = std::max<uint64_t>(1, header.rate / static_cast<unsigned>(perSecond));
        std::vector<float> values(static_cast<size_t>(header.frames / perBucket + 2));
        const int n = qx_waveform(argv[2], perSecond, values.data(), static_cast<int>(values.size()));
        if (n <= 0) return 1;
        // Binary floats: the values as the caller gets them, without formatting text.
        return std::fwrite(values.data(), sizeof(float), static_cast<size_t>(n), stdout) == static_cast<size_t>(n) ? 0 : 1;
    }
    if (command == "pitch" && argc == 4) {
        int rate = 0;
        Samples x;
        const int hop = std::atoi(argv[3]);
        if (!readWav(argv[2], rate, x) || rate < 1 || hop < 1) return 1;
        std::vector<float> midi(x.count / static_cast<size_t>(hop) + 1);
        const int n = qx_analyze_pitch(x.data, static_cast<int>(x.count), rate, midi.data(),
                                       static_cast<int>(midi.size()), static_cast<double>(hop) / rate, 0.9f, -45.0f);
        for (int i = 0; i < n; ++i) {
            const float m = midi[static_cast<size_t>(i)];
            const double hz = std::isnan(m) ? 0.0 : 440.0 * std::pow(2.0, (m - 69.0) / 12.0);
            std::printf("%.6f %.6f\n", static_cast<double>(i) * hop / rate, hz);
        }
        return 0;
    }
    return usage();
}
