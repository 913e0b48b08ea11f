// A delay-locked loop on a device's frame counter: measurements say at which
// host time some frame of the counter is heard (output) or entered the
// microphone (capture); the loop keeps one steady line through them, so that
// the stamps of successive buffers do not follow the server's bursty
// delivery. Measurements far off the line three times in a row, the third on
// the line the first two make (within half the threshold), are a genuine jump (a reroute, an underrun, a
// stream restart): the line starts again there.
// "Far" follows the server: some servers answer with a frame counter that
// moves in steps of their processing quantum (PipeWire's PulseAudio server:
// 256 frames, so answers scatter evenly over about 5 ms around the line),
// others within tens of microseconds (PulseAudio); the threshold is four
// times the measurements' mean distance from the line, at least 1 ms, and
// where the step is known (setStepNanos) at least three quarters of a step
// more (a long step scatters the answers beyond what the mean shows). A new
// line takes the running mean of its first measurements as its phase (and a
// restart the mean of the two that moved it), so one early or late answer
// does not place it for the next second. Until the third measurement
// confirms it the old line stays: when that one lies nearer the old line, the
// two before were a stall of the server (two answers in a row late), and
// stamps taken meanwhile are not moved by it.
//
// One thread only (the device thread that feeds it also reads it); plain
// arithmetic, no allocation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quavora {

class StampLock {
public:
    // A measurement this far off the line (nanoseconds), or four times the
    // measurements' mean distance from it when that is more, is not taken as it is.
    static constexpr double kJumpNanos = 1.0e6;
    static constexpr double kJumpPerScatter = 4.0;
    static constexpr double kJumpPerStep = 0.75;
    // The measurement that confirms a jump lies this close to the new line
    // (a share of the threshold).
    static constexpr double kConfirmPerThreshold = 0.5;
    // The scatter's running mean: each distance counts up to this much, with this gain.
    static constexpr double kScatterCapNanos = 2.0e6;
    static constexpr double kScatterGain = 1.0 / 16.0;
    // Measurements after a start that are averaged with equal weight before
    // the phase gain takes over (1 / kAveraged is about kPhaseGain).
    static constexpr int kAveraged = 12;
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
        scatter_ = 0.0;
        scattered_ = 0;
        step_ = 0.0;
        confirming_ = false;
        line_.nanosPerFrame = nominalNanosPerFrame_;
    }

    bool locked() const { return locked_; }
    int64_t resets() const { return resets_; }
    // How far off the line the measurement that restarted it last was
    // (positive: later than the line said).
    double lastJumpNanos() const { return lastJump_; }
    // How far off the line a measurement must be to be taken for a jump (nanoseconds).
    double jumpThresholdNanos() const {
        return std::max({kJumpNanos, kJumpPerScatter * scatter_, kJumpPerStep * step_ + kJumpNanos});
    }
    // The measurements' frame counter moves in steps this long (nanoseconds;
    // 0: it does not, or they are not known).
    void setStepNanos(double nanos) { step_ = nanos; }

    // Frame `frame` of the counter belongs to host time `nanos`.
    void feed(int64_t frame, int64_t nanos) {
        if (!locked_) {
            start(frame, nanos);
            return;
        }
        double error = static_cast<double>(nanos) - predict(frame);
        if (confirming_) {
            confirming_ = false;
            const double errorMoved = static_cast<double>(nanos) - candidate_.predict(frame);
            // A step lies on the new line; a server that catches up after a
            // stall answers late by less and less, off both lines.
            if (std::fabs(errorMoved) < std::fabs(error) &&
                std::fabs(errorMoved) < kConfirmPerThreshold * jumpThresholdNanos()) {
                // The stream did move: the line restarts where it went.
                ++resets_;
                lastJump_ = candidateJump_;
                line_ = candidate_;
                error = errorMoved;
            }
        }
        // The scatter: a plain mean over the first measurements of a stream,
        // then a running one.
        ++scattered_;
        const double scatterGain = std::max(kScatterGain, 1.0 / static_cast<double>(scattered_));
        scatter_ += scatterGain * (std::min(std::fabs(error), kScatterCapNanos) - scatter_);
        const double threshold = jumpThresholdNanos();
        if (std::fabs(error) > threshold) {
            // One stray measurement is ignored; a second one in a row on the
            // same side may mean that the stream itself moved.
            if (outliers_ > 0 && (error > 0) == (lastOutlier_ > 0)) {
                // A line through the mean of both, which the next measurement
                // confirms or not.
                candidate_ = {frame, predict(frame) + 0.5 * (error + lastOutlier_), nominalNanosPerFrame_, 2};
                candidateJump_ = error;
                confirming_ = true;
                outliers_ = 0;
                return;
            }
            outliers_ = 1;
            lastOutlier_ = error;
            return;
        }
        outliers_ = 0;
        const int64_t span = frame - line_.frame0;
        // Equal weights for the first measurements after a start, then the loop's gain.
        const double gain = line_.averaged < kAveraged ? 1.0 / (line_.averaged + 1) : kPhaseGain;
        if (line_.averaged < kAveraged) ++line_.averaged;
        line_.baseNanos = predict(frame) + gain * error;
        line_.frame0 = frame;
        if (span > 0) {
            double& nanosPerFrame = line_.nanosPerFrame;
            nanosPerFrame += kRateGain * error / static_cast<double>(span);
            const double lo = nominalNanosPerFrame_ * (1.0 - kMaxDrift);
            const double hi = nominalNanosPerFrame_ * (1.0 + kMaxDrift);
            nanosPerFrame = nanosPerFrame < lo ? lo : (nanosPerFrame > hi ? hi : nanosPerFrame);
        }
    }

    // Host time of frame `frame` on the line (locked only).
    int64_t timeOf(int64_t frame) const { return static_cast<int64_t>(std::llround(predict(frame))); }

private:
    // One line: host time `baseNanos` at frame `frame0`, and its slope.
    struct Line {
        int64_t frame0 = 0;
        double baseNanos = 0.0;
        double nanosPerFrame = 0.0;
        int averaged = 0;  // measurements in the running mean since the start
        double predict(int64_t frame) const { return baseNanos + static_cast<double>(frame - frame0) * nanosPerFrame; }
    };

    void start(int64_t frame, int64_t nanos) {
        locked_ = true;
        outliers_ = 0;
        line_ = {frame, static_cast<double>(nanos), nominalNanosPerFrame_, 1};
    }
    double predict(int64_t frame) const { return line_.predict(frame); }

    const double nominalNanosPerFrame_;
    bool locked_ = false;
    int outliers_ = 0;
    double scatter_ = 0.0;  // mean distance of the measurements from the line
    double step_ = 0.0;     // steps of the measurements' counter
    int64_t scattered_ = 0;  // measurements in it since the stream started
    double lastOutlier_ = 0.0;
    Line line_;
    Line candidate_;              // where two measurements in a row put the line, while the next decides
    double candidateJump_ = 0.0;  // how far off the line the second of them was
    bool confirming_ = false;
    int64_t resets_ = 0;
    double lastJump_ = 0.0;
};

}  // namespace quavora
