// The reading ring's poller: one consumer, oldest pending readings first.
#include <algorithm>

#include "capture/capture.h"

namespace quavora {

int Capture::pollPitch(PitchReading* out, int max) {
    const int64_t r = readingsRead_;
    const int64_t w = readingsWritten_.load(std::memory_order_acquire);
    const int64_t start = w - r > kReadingRing ? w - kReadingRing : r;
    if (start >= w || max < 1 || out == nullptr) {
        readingsRead_ = start;
        return 0;
    }
    const int copied = static_cast<int>(std::min<int64_t>(w - start, max));
    for (int i = 0; i < copied; ++i) out[i] = pitchReadings_[static_cast<size_t>((start + i) % kReadingRing)];
    readingsRead_ = start + copied;
    return copied;
}

}  // namespace quavora
