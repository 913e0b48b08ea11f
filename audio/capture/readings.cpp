// The reading ring's poller: one consumer, oldest pending readings first.
#include <algorithm>

#include "engine/engine.h"

namespace quavora {

int Engine::pollPitch(PitchReading* out, int max) {
    const int64_t r = readingsRead;
    const int64_t w = readingsWritten.load(std::memory_order_acquire);
    const int64_t start = w - r > kReadingRing ? w - kReadingRing : r;
    if (start >= w || max < 1 || out == nullptr) {
        readingsRead = start;
        return 0;
    }
    const int copied = static_cast<int>(std::min<int64_t>(w - start, max));
    for (int i = 0; i < copied; ++i) out[i] = pitchReadings[static_cast<size_t>((start + i) % kReadingRing)];
    readingsRead = start + copied;
    return copied;
}

}  // namespace quavora
