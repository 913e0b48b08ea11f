#include "files/waveform.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "files/cache_format.h"
#include "files/file_layer.h"

namespace quavora {
namespace {

// Bytes read at a time: large enough for few system calls, small enough that
// the block is still in the cache when it is scanned.
constexpr size_t kReadBytes = 256 * 1024;

// Lowest and highest of a run of samples, at least 0 and at most 0 (the
// starting values), two vectors of `Lanes` at a time through the
// compiler's vector extension, so that the scan keeps up with reading the
// file. Each width is compiled only where the machine has registers that
// wide (a wider type would be split through memory otherwise).
typedef int16_t Lanes16 __attribute__((vector_size(16)));
typedef int16_t Lanes32 __attribute__((vector_size(32)));
typedef int16_t Lanes64 __attribute__((vector_size(64)));

template <typename Lanes>
inline __attribute__((always_inline)) void scanExtremes(const int16_t* s, size_t n, int& lo, int& hi) {
    constexpr size_t kLanes = sizeof(Lanes) / sizeof(int16_t);
    Lanes lo0 = {}, lo1 = {}, hi0 = {}, hi1 = {};
    size_t i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        Lanes a;
        Lanes b;
        std::memcpy(&a, s + i, sizeof a);
        std::memcpy(&b, s + i + kLanes, sizeof b);
        lo0 = a < lo0 ? a : lo0;
        hi0 = a > hi0 ? a : hi0;
        lo1 = b < lo1 ? b : lo1;
        hi1 = b > hi1 ? b : hi1;
    }
    lo0 = lo1 < lo0 ? lo1 : lo0;
    hi0 = hi1 > hi0 ? hi1 : hi0;
    int l = lo;
    int h = hi;
    for (size_t k = 0; k < kLanes; ++k) {
        l = std::min<int>(l, lo0[k]);
        h = std::max<int>(h, hi0[k]);
    }
    for (; i < n; ++i) {
        l = std::min<int>(l, s[i]);
        h = std::max<int>(h, s[i]);
    }
    lo = l;
    hi = h;
}

using Extremes = void (*)(const int16_t*, size_t, int&, int&);

void extremes128(const int16_t* s, size_t n, int& lo, int& hi) { scanExtremes<Lanes16>(s, n, lo, hi); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void extremes256(const int16_t* s, size_t n, int& lo, int& hi) {
    scanExtremes<Lanes32>(s, n, lo, hi);
}
__attribute__((target("avx512f,avx512bw"))) void extremes512(const int16_t* s, size_t n, int& lo, int& hi) {
    scanExtremes<Lanes64>(s, n, lo, hi);
}
#endif

std::atomic<int> widestBytes{64};

// The widest scan this machine runs, within the limit.
Extremes extremesScan() {
    [[maybe_unused]] const int widest = widestBytes.load(std::memory_order_relaxed);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (widest >= 64 && __builtin_cpu_supports("avx512bw")) return extremes512;
    if (widest >= 32 && __builtin_cpu_supports("avx2")) return extremes256;
#endif
    return extremes128;
}

// Reads and checks the header; the number of channels (1 or 2) and frames
// per bucket, or false.
bool readHeader(FILE* file, int valuesPerSecond, size_t& channels, uint64_t& perBucket) {
    if (file == nullptr || valuesPerSecond < 1) return false;
    unsigned char bytes[kCacheHeaderBytes];
    CacheHeader header;
    if (std::fread(bytes, 1, sizeof bytes, file) != sizeof bytes || !parseCacheHeader(bytes, sizeof bytes, header))
        return false;
    // Cache files hold one or two channels; anything else is not one of ours
    // and would only make the frame size unbounded.
    if (header.channels != 1 && header.channels != 2) return false;
    channels = header.channels;
    perBucket = std::max<uint64_t>(1, header.rate / static_cast<unsigned>(valuesPerSecond));
    return true;
}

}  // namespace

int waveformOf(FILE* file, int valuesPerSecond, float* out, int capacity) {
    size_t channels = 0;
    uint64_t perBucket = 0;
    if (!readHeader(file, valuesPerSecond, channels, perBucket)) return 0;
    if (capacity < 1 || out == nullptr) return 0;

    // Whole frames are read; a trailing partial frame is not sample data.
    const size_t frameBytes = channels * sizeof(int16_t);
    const size_t blockFrames = kReadBytes / frameBytes;
    std::unique_ptr<int16_t[]> block(new int16_t[blockFrames * channels]);
    const Extremes extremes = extremesScan();
    int count = 0;
    uint64_t remaining = perBucket;  // frames still missing from the current bucket
    int lo = 0;
    int hi = 0;
    for (;;) {
        const size_t got = std::fread(block.get(), frameBytes, blockFrames, file);
        size_t at = 0;
        while (at < got) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, got - at));
            extremes(block.get() + at * channels, take * channels, lo, hi);
            at += take;
            remaining -= take;
            if (remaining == 0) {
                // The magnitude of -32768 is 32768, so a full-scale negative sample gives exactly 1.
                out[count++] = static_cast<float>(std::max(-lo, hi)) / 32768.0f;
                if (count == capacity) return count;
                remaining = perBucket;
                lo = hi = 0;
            }
        }
        if (got < blockFrames) {
            // A read error is a failure, not the end of the audio: an overview
            // cut short there would look complete.
            if (std::ferror(file)) return 0;
            break;
        }
    }
    // The last bucket, partial.
    if (remaining < perBucket) out[count++] = static_cast<float>(std::max(-lo, hi)) / 32768.0f;
    return count;
}

int waveform(char const* path, int valuesPerSecond, float* out, int capacity) {
    FILE* file = openFile(path, "rb");
    if (file == nullptr) return 0;
    // Every read is a large one straight into the block: no second copy
    // through the stream's own buffer.
    std::setvbuf(file, nullptr, _IONBF, 0);
    const int count = waveformOf(file, valuesPerSecond, out, capacity);
    std::fclose(file);
    return count;
}

void setWaveformVectorBytes(int bytes) { widestBytes.store(bytes, std::memory_order_relaxed); }

long long waveformLength(char const* path, int valuesPerSecond) {
    FILE* file = openFile(path, "rb");
    if (file == nullptr) return 0;
    size_t channels = 0;
    uint64_t perBucket = 0;
    struct stat st {};
    long long values = 0;
    if (readHeader(file, valuesPerSecond, channels, perBucket) && ::fstat(fileno(file), &st) == 0 &&
        st.st_size > static_cast<off_t>(kCacheHeaderBytes)) {
        const uint64_t frames = static_cast<uint64_t>(st.st_size - kCacheHeaderBytes) / (channels * sizeof(int16_t));
        values = static_cast<long long>((frames + perBucket - 1) / perBucket);
    }
    std::fclose(file);
    return values;
}

}  // namespace quavora
