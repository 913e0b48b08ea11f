// The reading ring: one writer (the analysis thread), one poller. A poller
// that falls behind by more than the ring gets the newest readings; a slot the
// writer may have begun to overwrite while it was copied is not handed out, so
// a reading is never torn.
#include <algorithm>
#include <atomic>

#include "capture/capture.h"
#include "base/relaxed_fields.h"

namespace quavora {

void Capture::publishReading(const PitchReading& reading) {
    const int64_t w = readingsWritten_.load(std::memory_order_relaxed);
    // Announced before the slot is touched: a poller that sees any of the new
    // fields also sees that reading w - kReadingRing is gone.
    readingsStarted_.store(w + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    PitchReading& slot = pitchReadings_[static_cast<size_t>(w % kReadingRing)];
    putRelaxed(slot.songSeconds, reading.songSeconds);
    putRelaxed(slot.playing, reading.playing);
    putRelaxed(slot.midi, reading.midi);
    putRelaxed(slot.clarity, reading.clarity);
    putRelaxed(slot.level, reading.level);
    readingsWritten_.store(w + 1, std::memory_order_release);
}

int Capture::pollPitch(PitchReading* out, int max) {
    const int64_t r = readingsRead_;
    const int64_t w = readingsWritten_.load(std::memory_order_acquire);
    int64_t start = std::max(r, w - kReadingRing);
    if (start >= w || max < 1 || out == nullptr) {
        readingsRead_ = std::max(start, r);
        return 0;
    }
    const int copied = static_cast<int>(std::min<int64_t>(w - start, max));
    for (int i = 0; i < copied; ++i) {
        const PitchReading& slot = pitchReadings_[static_cast<size_t>((start + i) % kReadingRing)];
        out[i].songSeconds = getRelaxed(slot.songSeconds);
        out[i].playing = getRelaxed(slot.playing);
        out[i].midi = getRelaxed(slot.midi);
        out[i].clarity = getRelaxed(slot.clarity);
        out[i].level = getRelaxed(slot.level);
    }
    // Readings whose slot a newer reading began to take while they were
    // copied are dropped (the oldest ones of the copy).
    std::atomic_thread_fence(std::memory_order_acquire);
    const int64_t begun = readingsStarted_.load(std::memory_order_relaxed);
    const int64_t firstWhole = begun - kReadingRing;
    int skip = 0;
    if (firstWhole > start) skip = static_cast<int>(std::min<int64_t>(firstWhole - start, copied));
    if (skip > 0) std::copy(out + skip, out + copied, out);
    readingsRead_ = start + copied;
    return copied - skip;
}

}  // namespace quavora
