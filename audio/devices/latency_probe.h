// The measurement signal of the automatic latency calibration: a maximum-length
// sequence that the render thread adds to the output once when asked, noting
// the output frame at which it began, so that the calibration can find it in
// the captured audio.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/time_domains.h"

namespace quavora {

class LatencyProbe {
public:
    // A sequence of 2^14 - 1 values (about a third of a second at 48 kHz) at a
    // modest level (about -22 dBFS), made at construction.
    static constexpr int kOrder = 14;
    static constexpr float kLevel = 0.08f;

    LatencyProbe();
    LatencyProbe(const LatencyProbe&) = delete;
    LatencyProbe& operator=(const LatencyProbe&) = delete;

    const std::vector<float>& signal() const { return signal_; }

    // ---- application threads (one calibration at a time) ----
    // The next render call plays the signal from its first frame.
    void arm();
    // Stops the signal (if it still plays) and forgets it.
    void disarm();
    // Output frame at which the signal began; -1 while it has not begun.
    int64_t startedAt() const { return startedAt_.load(std::memory_order_acquire); }
    // Host time at which the output stamp in force then said that frame is
    // heard; meaningful only when the buffer had a stamp (hadStamp()).
    HostTime heardAt() const { return hostTime(heardAtNanos_.load(std::memory_order_acquire)); }
    bool hadStamp() const { return hadStamp_.load(std::memory_order_acquire); }
    // The whole signal has been rendered.
    bool finished() const { return state_.load(std::memory_order_acquire) == kDone; }

    // ---- render thread ----
    // Adds the signal's next frames to both channels of `out`, whose first
    // frame is output frame `first`; `stamp` is the output stamp in force
    // (frame -1 when none). Copies only: no allocation, no lock.
    void mix(float* out, int frames, OutputFrame first, const OutputStamp& stamp, int sampleRate);

private:
    enum State : int { kIdle, kArmed, kPlaying, kDone };
    std::vector<float> signal_;
    std::atomic<int> state_{kIdle};
    std::atomic<int64_t> startedAt_{-1};
    std::atomic<int64_t> heardAtNanos_{0};
    std::atomic<bool> hadStamp_{false};
    size_t position_ = 0;  // render thread only
};

}  // namespace quavora
