// Memory running out inside a call: the call answers its failure result, and
// the process and the engine go on. This executable replaces the global
// operator new so that, on the calling thread only, allocations can be made
// to fail as they do under an address-space limit (the engine's own device
// threads are never affected). The sanitizer runtime's own operator new would
// end the process instead of throwing, so the replacement is what lets the
// library's handling of std::bad_alloc be seen at all.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "api/qx.h"

namespace {
thread_local size_t failAbove = static_cast<size_t>(-1);  // allocations larger than this fail

void* allocate(size_t size) {
    if (size > failAbove) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// Allocations above `bytes` fail on this thread for the scope.
class MemoryLimit {
public:
    explicit MemoryLimit(size_t bytes) : old_(failAbove) { failAbove = bytes; }
    ~MemoryLimit() { failAbove = old_; }

private:
    size_t old_;
};
}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Peak of a rendered stretch of the engine's output.
float renderPeak(qx_handle engine, int frames) {
    std::vector<float> out(2 * 512);
    float peak = 0.0f;
    for (int done = 0; done < frames; done += 512) {
        qx_render(engine, out.data(), 512);
        for (float v : out) peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

}  // namespace

// A take of 400 million samples (1.6 GB to copy), a chart of as many notes and
// clicks, an engine, a piano folder and a device list, each while every
// allocation above 64 MB (or any at all) fails: each call answers as it does
// for bad input, and the same engine then takes a voice and plays it.
TEST(OutOfMemory, EntryPointsAnswerFailureAndTheEngineGoesOn) {
    const qx_handle engine = qx_create(48000);
    ASSERT_NE(engine, 0);
    // The huge inputs are never touched: untouched anonymous pages, read-only.
    const size_t huge = 400u * 1000u * 1000u;
    void* pages = mmap(nullptr, huge * sizeof(double), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    const auto* floats = static_cast<const float*>(pages);
    const auto* doubles = static_cast<const double*>(pages);
    const auto* ints = static_cast<const int*>(pages);
    const double clip[4] = {0.0, 1.0, 0.0, 1.0};  // song 0-1 s from take 0 s

    qx_set_voice_gain(engine, 0, 1.0f);
    qx_set_voice_gain(engine, 1, 1.0f);

    qx_handle made = 1;
    int piano = 1;
    int devices = 1;
    {
        MemoryLimit limit(64u << 20);
        qx_set_voice(engine, 0, floats, static_cast<int>(huge), 48000, clip, 1);
        qx_set_notes(engine, doubles, doubles, ints, static_cast<int>(huge));
        qx_set_ticks(engine, doubles, ints, static_cast<int>(huge));
    }
    {
        MemoryLimit limit(0);
        made = qx_create(48000);
        piano = qx_load_piano(engine, "/no/such/folder");
        devices = qx_list_devices(0, nullptr, 0);
        qx_set_voice(engine, 1, floats, 4800, 48000, clip, 1);
    }
    munmap(pages, huge * sizeof(double));
    EXPECT_EQ(made, 0);
    EXPECT_EQ(piano, 0);
    EXPECT_EQ(devices, 0);

    // Nothing of the failed calls reached the engine: it plays silence...
    qx_play(engine);
    EXPECT_EQ(renderPeak(engine, 4800), 0.0f);
    // ...and it still works: a real take placed at the start is heard.
    std::vector<float> take(48000);
    for (size_t i = 0; i < take.size(); ++i) take[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
    qx_seek(engine, 0.0);
    qx_set_voice(engine, 0, take.data(), static_cast<int>(take.size()), 48000, clip, 1);
    qx_play(engine);
    EXPECT_GT(renderPeak(engine, 9600), 0.05f);
    qx_destroy(engine);
}
