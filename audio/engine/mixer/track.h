// A backing-track slot: a decoded-audio cache file, copied into a private
// read-only mapping so that changes to the file cannot reach the render thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace quavora {

// What a slot plays: the mapping and where its samples are.
struct TrackContents {
    const void* mapping = nullptr;     // the private copy of the file; null when the slot is empty
    uint64_t mappingSize = 0;          // bytes
    const int16_t* samples = nullptr;  // first sample, 16 bytes into the mapping
    int64_t frames = 0;                // frames that may be read
    int channels = 2;                  // 1 or 2
};

struct Track : TrackContents {
    std::atomic<float> gain{0.0f};  // linear; 0 or below skips the slot
};

}  // namespace quavora
