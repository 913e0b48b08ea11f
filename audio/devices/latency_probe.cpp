/*
 * Builds a fixed sequence of plus and minus kLevel values once, then plays it into the render
 * output on request. arm and disarm, on an application thread, only move the atomic state. mix, on
 * the render thread, claims an armed probe with a compare-exchange, notes the start frame and the
 * stamped heard time, adds the signal across as many buffers as it needs, then marks it done. The
 * calibration reads startedAt, heardAt and hadStamp after finished.
 */
#include "devices/latency_probe.h"

#include <algorithm>

namespace quavora {

LatencyProbe::LatencyProbe() {
    // Fibonacci linear-feedback shift register with the primitive polynomial
    // x^14 + x^13 + x^12 + x^2 + 1: every non-zero state once per period.
    const size_t length = (size_t{1} << kOrder) - 1;
    signal_.resize(length);
    // The register starts non-zero: from zero the feedback bit is always zero and the sequence
    // would stay silent-sided.
    uint32_t reg = 1;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t bit = ((reg >> 13) ^ (reg >> 12) ^ (reg >> 11) ^ (reg >> 1)) & 1u;
        // The register's low bit picks the sign of each value.
        signal_[i] = (reg & 1u) != 0 ? kLevel : -kLevel;
        reg = ((reg << 1) | bit) & ((1u << kOrder) - 1);
    }
}

void LatencyProbe::arm() {
    // The start frame is reset before the state turns armed, so a reader seeing armed never sees
    // the previous run's frame.
    startedAt_.store(-1, std::memory_order_release);
    state_.store(kArmed, std::memory_order_release);
}

void LatencyProbe::disarm() { state_.store(kIdle, std::memory_order_release); }

void LatencyProbe::mix(float* out, int frames, OutputFrame first, const OutputStamp& stamp, int sampleRate) {
    int state = state_.load(std::memory_order_acquire);
    if (state == kArmed) {
        // Armed and not withdrawn meanwhile: the signal begins with this buffer.
        if (!state_.compare_exchange_strong(state, kPlaying, std::memory_order_acq_rel)) return;
        position_ = 0;
        const bool stamped = stamp.frame.value() >= 0;
        if (stamped) heardAtNanos_.store(nanosOf(Timebase(sampleRate).timeOf(stamp, first)), std::memory_order_release);
        hadStamp_.store(stamped, std::memory_order_release);
        startedAt_.store(first.value(), std::memory_order_release);
        state = kPlaying;
    }
    if (state != kPlaying) return;
    // The last buffer takes only what is left: with 16383 values and 480-frame buffers, buffer 35
    // gets 16383 - 34*480 = 63 frames. out is interleaved stereo, so each value goes to both
    // channels.
    const size_t n = std::min(signal_.size() - position_, static_cast<size_t>(frames));
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] += signal_[position_ + i];
        out[2 * i + 1] += signal_[position_ + i];
    }
    position_ += n;
    if (position_ == signal_.size()) {
        int playing = kPlaying;
        // A compare-exchange, so a disarm made meanwhile is not overwritten with done.
        state_.compare_exchange_strong(playing, kDone, std::memory_order_acq_rel);
    }
}

}  // namespace quavora
