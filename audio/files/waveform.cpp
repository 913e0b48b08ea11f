#include "files/waveform.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "files/cache_format.h"
#include "files/file_layer.h"

namespace quavora {
namespace {

// Frames read at a time inside a bucket: the buffer stays small whatever
// rate the header claims.
constexpr size_t kReadFrames = 8192;

}  // namespace

int waveformOf(FILE* file, int valuesPerSecond, float* out, int capacity) {
    if (file == nullptr || valuesPerSecond < 1) return 0;
    unsigned char bytes[kCacheHeaderBytes];
    CacheHeader header;
    if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes || !parseCacheHeader(bytes, sizeof bytes, header))
        return 0;
    // Cache files hold one or two channels; anything else is not one of ours
    // and would only make the frame size unbounded.
    if (header.channels != 1 && header.channels != 2) return 0;
    if (capacity < 1 || out == nullptr) return 0;

    const size_t channels = header.channels;
    const uint64_t perBucket = std::max<uint64_t>(1, header.rate / static_cast<unsigned>(valuesPerSecond));
    std::vector<int16_t> buffer(static_cast<size_t>(std::min<uint64_t>(perBucket, kReadFrames)) * channels);
    int count = 0;
    while (count < capacity) {
        uint64_t remaining = perBucket;
        uint64_t framesInBucket = 0;
        int lo = 0;
        int hi = 0;
        bool shortRead = false;
        while (remaining > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kReadFrames));
            const size_t got = std::fread(buffer.data(), channels * sizeof(int16_t), want, file);
            const size_t samples = got * channels;
            int16_t blockLo = 0;
            int16_t blockHi = 0;
            for (size_t k = 0; k < samples; ++k) {
                blockLo = std::min(blockLo, buffer[k]);
                blockHi = std::max(blockHi, buffer[k]);
            }
            lo = std::min<int>(lo, blockLo);
            hi = std::max<int>(hi, blockHi);
            framesInBucket += got;
            remaining -= got;
            if (got < want) {
                shortRead = true;
                break;
            }
        }
        if (framesInBucket == 0) break;
        // The magnitude of -32768 is 32768, so a full-scale negative sample gives exactly 1.
        out[count++] = static_cast<float>(std::max(-lo, hi)) / 32768.0f;
        if (shortRead) break;
    }
    return count;
}

int waveform(char const* path, int valuesPerSecond, float* out, int capacity) {
    FILE* file = openFile(path, "rb");
    if (file == nullptr) return 0;
    // Large reads: buckets are small (441 frames at 44100 Hz and 100 values a
    // second), and stdio's default buffer would make one system call per page.
    std::vector<char> buffer(1 << 20);
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    const int count = waveformOf(file, valuesPerSecond, out, capacity);
    std::fclose(file);
    return count;
}

}  // namespace quavora
