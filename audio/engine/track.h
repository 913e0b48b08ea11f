// A backing-track slot and one record of the song clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quavora {

// A decoded-audio cache file mapped read-only into memory.
struct Track {
    const void* mapping = nullptr;   // null when the slot is empty
    uint64_t mappingSize = 0;        // bytes
    const int16_t* samples = nullptr;  // first sample, 16 bytes into the mapping
    int64_t frames = 0;              // frames that may be read
    int channels = 2;                // 1 or 2
    std::atomic<float> gain{0.0f};   // linear; 0 or below skips the slot
};

// Which output frame starts at which song position, and how fast the song moves from there.
struct ClockEntry {
    int64_t outputFrame = 0;
    double songSeconds = 0.0;
    double songPerFrame = 0.0;  // song seconds per output frame; 0 while not playing
    bool playing = false;
    double tempo = 1.0;
    double semitones = 0.0;
};

}  // namespace quavora
