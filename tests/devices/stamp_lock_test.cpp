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
    // An underrun: from here on everything is heard 12 ms later.
    frame += kStep;
    lock.feed(frame, at(frame, 12.0));
    EXPECT_EQ(lock.resets(), 0) << "not yet: one measurement";
    frame += kStep;
    lock.feed(frame, at(frame, 12.0));
    EXPECT_EQ(lock.resets(), 1);
    EXPECT_NEAR(lock.timeOf(frame + 480), at(frame + 480, 12.0), 10e3) << "the line is on the new path at once";
    // Outliers on both sides in turn are noise, not a jump.
    frame += kStep;
    lock.feed(frame, at(frame, 14.0));
    frame += kStep;
    lock.feed(frame, at(frame, 10.0));
    EXPECT_EQ(lock.resets(), 1);
    lock.reset();
    EXPECT_FALSE(lock.locked());
}

}  // namespace
