// A delay-locked loop on a device's frame counter: measurements say at which
// host time some frame of the counter is heard (output) or entered the
// microphone (capture); the loop keeps one steady line through them, so that
// the stamps of successive buffers do not follow the server's bursty
// delivery. A measurement far off the line twice in a row is a genuine jump
// (a reroute, an underrun, a stream restart): the line starts again there.
//
// One thread only (the device thread that feeds it also reads it); plain
// arithmetic, no allocation.
#pragma once

#include <cmath>
#include <cstdint>

namespace quavora {

class StampLock {
public:
    // A measurement this far off the line (nanoseconds) is not taken as it is.
    static constexpr double kJumpNanos = 1.0e6;
    // Phase and rate gains per measurement: measurements arrive every few tens
    // of milliseconds, so the line settles within about a second.
    static constexpr double kPhaseGain = 0.08;
    static constexpr double kRateGain = 0.002;
    // The rate follows the device clock within this fraction of the nominal rate.
    static constexpr double kMaxDrift = 0.002;

    explicit StampLock(int sampleRate) : nominalNanosPerFrame_(1e9 / sampleRate) { reset(); }

    void reset() {
        locked_ = false;
        outliers_ = 0;
        nanosPerFrame_ = nominalNanosPerFrame_;
    }

    bool locked() const { return locked_; }
    int64_t resets() const { return resets_; }
    // How far off the line the measurement that restarted it last was
    // (positive: later than the line said).
    double lastJumpNanos() const { return lastJump_; }


    // Frame `frame` of the counter belongs to host time `nanos`.
    void feed(int64_t frame, int64_t nanos) {
        if (!locked_) {
            start(frame, nanos);
            return;
        }
        const double error = static_cast<double>(nanos) - predict(frame);
        if (std::fabs(error) > kJumpNanos) {
            // One stray measurement is ignored; a second one in a row on the
            // same side means that the stream itself moved.
            if (outliers_ > 0 && (error > 0) == (lastOutlier_ > 0)) {
                ++resets_;
                lastJump_ = error;
                start(frame, nanos);
                return;
            }
            outliers_ = 1;
            lastOutlier_ = error;
            return;
        }
        outliers_ = 0;
        const int64_t span = frame - frame0_;
        baseNanos_ = predict(frame) + kPhaseGain * error;
        frame0_ = frame;
        if (span > 0) {
            nanosPerFrame_ += kRateGain * error / static_cast<double>(span);
            const double lo = nominalNanosPerFrame_ * (1.0 - kMaxDrift);
            const double hi = nominalNanosPerFrame_ * (1.0 + kMaxDrift);
            nanosPerFrame_ = nanosPerFrame_ < lo ? lo : (nanosPerFrame_ > hi ? hi : nanosPerFrame_);
        }
    }

    // Host time of frame `frame` on the line (locked only).
    int64_t timeOf(int64_t frame) const { return static_cast<int64_t>(std::llround(predict(frame))); }

private:
    void start(int64_t frame, int64_t nanos) {
        locked_ = true;
        outliers_ = 0;
        frame0_ = frame;
        baseNanos_ = static_cast<double>(nanos);
        nanosPerFrame_ = nominalNanosPerFrame_;
    }
    double predict(int64_t frame) const {
        return baseNanos_ + static_cast<double>(frame - frame0_) * nanosPerFrame_;
    }

    const double nominalNanosPerFrame_;
    bool locked_ = false;
    int outliers_ = 0;
    double lastOutlier_ = 0.0;
    int64_t frame0_ = 0;
    double baseNanos_ = 0.0;
    double nanosPerFrame_ = 0.0;
    int64_t resets_ = 0;
    double lastJump_ = 0.0;
};

}  // namespace quavora
