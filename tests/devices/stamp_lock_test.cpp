// The delay-locked line through a device's timing measurements: steady
// through noise and bursts, following a drifting device clock, and starting
// again at a genuine jump but not at a single stray measurement.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "devices/stamp_lock.h"

namespace {

using quavora::StampLock;

constexpr int kRate = 48000;
constexpr int64_t kStep = 1920;  // a measurement every 40 ms of frames

TEST(StampLock, SmoothsNoisyMeasurementsToTheTrueLine) {
    StampLock lock(kRate);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> noise(-300e3, 300e3);  // +-0.3 ms
    const double base = 5e9;
    auto truth = [&](int64_t frame) { return base + frame * 1e9 / kRate; };
    double worst = 0.0;
    for (int64_t k = 0; k < 500; ++k) {
        const int64_t frame = k * kStep;
        lock.feed(frame, static_cast<int64_t>(truth(frame) + noise(random)));
        if (k > 100) worst = std::max(worst, std::fabs(lock.timeOf(frame + 480) - truth(frame + 480)));
    }
    EXPECT_LT(worst, 150e3) << "within 0.15 ms once settled, against +-0.3 ms of noise";
    EXPECT_EQ(lock.resets(), 0);
}

TEST(StampLock, FollowsADeviceClockThatRunsFast) {
    StampLock lock(kRate);
    const double fast = 1.0 + 150e-6;  // the device's 48 kHz is 150 ppm fast
    for (int64_t k = 0; k < 2000; ++k) {
        const int64_t frame = k * kStep;
        lock.feed(frame, static_cast<int64_t>(frame * 1e9 / (kRate * fast)));
    }
    const int64_t frame = 2000 * kStep;
    EXPECT_NEAR(lock.timeOf(frame), frame * 1e9 / (kRate * fast), 100e3);
    EXPECT_EQ(lock.resets(), 0);
}

// A bursty server answers early or late by up to a millisecond: the first
// answer alone must not place the line for the next second.
TEST(StampLock, ANewLineAveragesItsFirstMeasurements) {
    auto at = [](int64_t frame, double shiftMs) {
        return static_cast<int64_t>(frame * 1e9 / kRate + shiftMs * 1e6);
    };
    StampLock lock(kRate);
    const double shifts[] = {0.9, -0.3, 0.3, -0.3, 0.3, -0.3};
    int64_t frame = 0;
    for (double shift : shifts) {
        lock.feed(frame, at(frame, shift));
        frame += kStep;
    }
    EXPECT_NEAR(lock.timeOf(frame), at(frame, 0.0), 0.2e6) << "the mean of six measurements, 0.1 ms off";

    // A jump shown by two measurements 12.6 and 11.4 ms late and confirmed by
    // a third on their line: the new line goes through their mean.
    for (int k = 0; k < 40; ++k, frame += kStep) lock.feed(frame, at(frame, 0.0));
    lock.feed(frame, at(frame, 12.6));
    frame += kStep;
    lock.feed(frame, at(frame, 11.4));
    frame += kStep;
    lock.feed(frame, at(frame, 12.0));
    EXPECT_EQ(lock.resets(), 1);
    EXPECT_NEAR(lock.timeOf(frame + kStep), at(frame + kStep, 12.0), 0.05e6);
}

// A server whose frame counter moves in steps of its quantum (PipeWire's
// PulseAudio server): each answer names the last step's frame at the moment
// it is asked, so answers scatter evenly over one quantum (5.3 ms at 256
// frames, 21.3 ms at 1024). The line runs through their middle without
// starting again, and a genuine jump is still followed. A short quantum needs
// no help; a long one only when the lock is told the step.
TEST(StampLock, AQuantumSteppedCounterIsNoiseNotJumps) {
    struct Case {
        int64_t quantum;
        bool stepTold;
        double jumpNanos;
        double nearNanos;  // how near the middle the line stays (a quarter quantum when long)
    };
    for (const Case c : {Case{256, false, 12e6, 1e6}, Case{256, true, 12e6, 1e6}, Case{1024, true, 30e6, 5.3e6}}) {
        SCOPED_TRACE(testing::Message() << c.quantum << (c.stepTold ? " told" : ""));
        const double quantumNanos = c.quantum * 1e9 / kRate;
        std::mt19937 random(7);
        std::uniform_real_distribution<double> jitter(0.0, 20e6);  // when the timer fires
        StampLock lock(kRate);
        double shift = 0.0;  // a jump moves every answer by this much
        double worst = 0.0;
        double t = 1e9;
        for (int k = 0; k < 600; ++k, t += 40e6) {
            if (c.stepTold) lock.setStepNanos(quantumNanos);
            if (k == 400) {
                EXPECT_EQ(lock.resets(), 0) << "no restart on the quantum's scatter";
                EXPECT_LT(lock.jumpThresholdNanos(), 0.75 * c.jumpNanos);
                shift = c.jumpNanos;
            }
            const double asked = t + jitter(random);
            const int64_t frame = static_cast<int64_t>(asked / quantumNanos) * c.quantum;
            lock.feed(frame, static_cast<int64_t>(asked + shift));
            // The middle of the scatter: half a quantum after the step.
            const double middle = frame * 1e9 / kRate + 0.5 * quantumNanos + shift;
            if ((k > 30 && k < 400) || k > 440) worst = std::max(worst, std::fabs(lock.timeOf(frame) - middle));
        }
        EXPECT_EQ(lock.resets(), 1) << "the jump";
        EXPECT_LT(worst, c.nearNanos) << "near the scatter's middle";
    }
}

TEST(StampLock, RestartsAtAGenuineJumpNotAtOneStrayMeasurement) {
    StampLock lock(kRate);
    auto at = [](int64_t frame, double shiftMs) {
        return static_cast<int64_t>(frame * 1e9 / kRate + shiftMs * 1e6);
    };
    int64_t frame = 0;
    for (int k = 0; k < 50; ++k, frame += kStep) lock.feed(frame, at(frame, 0.0));
    // One measurement 8 ms off (a late answer): ignored.
    lock.feed(frame, at(frame, 8.0));
    frame += kStep;
    lock.feed(frame, at(frame, 0.0));
    EXPECT_EQ(lock.resets(), 0);
    EXPECT_NEAR(lock.timeOf(frame), at(frame, 0.0), 10e3);
    const auto next = [&](double shiftMs) {
        frame += kStep;
        lock.feed(frame, at(frame, shiftMs));
    };
    // An underrun: from here on everything is heard 12 ms later.
    next(12.0);
    next(12.0);
    EXPECT_EQ(lock.resets(), 0) << "not yet: two measurements";
    EXPECT_NEAR(lock.timeOf(frame + 480), at(frame + 480, 0.0), 10e3);
    next(12.0);
    EXPECT_EQ(lock.resets(), 1);
    EXPECT_NEAR(lock.lastJumpNanos(), 12.0e6, 10e3);
    EXPECT_NEAR(lock.timeOf(frame + 480), at(frame + 480, 12.0), 10e3) << "the line is on the new path";
    // A stall of the server: two answers in a row 3 ms late, then on the line
    // again. The line never leaves where it was.
    for (int k = 0; k < 50; ++k) next(12.0);
    for (double shift : {15.0, 15.0, 12.0}) {
        next(shift);
        EXPECT_NEAR(lock.timeOf(frame + 480), at(frame + 480, 12.0), 10e3) << "the line before the stall";
    }
    EXPECT_EQ(lock.resets(), 1);
    // A server catching up after a stall: answers late by less and less
    // (the scatter of the stray answers above has settled first).
    for (int k = 0; k < 100; ++k) next(12.0);
    for (double shift : {14.4, 13.7, 13.2, 12.8, 12.1}) {
        next(shift);
        EXPECT_NEAR(lock.timeOf(frame + 480), at(frame + 480, 12.0), 0.3e6) << "the line through the catching up";
    }
    EXPECT_EQ(lock.resets(), 1);
    // Outliers on both sides in turn are noise, not a jump.
    next(14.0);
    next(10.0);
    EXPECT_EQ(lock.resets(), 1);
    lock.reset();
    EXPECT_FALSE(lock.locked());
}

}  // namespace
