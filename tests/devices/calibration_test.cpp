// Automatic latency calibration: the signal search on made-up input, the
// probe in the render path, and whole calibrations on the private PulseAudio
// loopback (a null sink whose monitor is the microphone), on a path without a
// loopback, and under null audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "api/qx.h"
#include "devices/latency_calibration.h"
#include "devices/latency_probe.h"
#include "engine/engine.h"
#include "support/alloc_counter.h"
#include "support/pulse_server.h"
#include "support/test_util.h"

namespace {

using quavora::findSignal;
using quavora::LatencyProbe;
using quavora::SignalMatch;
const quavora::OutputStamp kNoStamp{quavora::OutputFrame(-1), quavora::hostTime(0)};

TEST(LatencySignal, IsAMaximumLengthSequence) {
    const LatencyProbe probe;
    const std::vector<float>& s = probe.signal();
    ASSERT_EQ(s.size(), 16383u);
    // Two values only, one more of one than of the other, and a flat circular
    // autocorrelation away from lag 0: what makes the correlation peak sharp.
    long plus = 0;
    for (float v : s) {
        ASSERT_TRUE(v == LatencyProbe::kLevel || v == -LatencyProbe::kLevel);
        plus += v > 0;
    }
    EXPECT_EQ(plus, 8192);
    for (size_t shift : {1u, 2u, 77u, 4096u, 9999u}) {
        double sum = 0.0;
        for (size_t i = 0; i < s.size(); ++i) sum += s[i] * s[(i + shift) % s.size()];
        EXPECT_NEAR(sum / (LatencyProbe::kLevel * LatencyProbe::kLevel), -1.0, 1e-3) << "shift " << shift;
    }
}

TEST(LatencySignal, FoundAtItsLagThroughNoiseAndFilteringNotInNoiseAlone) {
    const LatencyProbe probe;
    const std::vector<float>& s = probe.signal();
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    struct Case {
        size_t delay;
        float noiseLevel;  // against the signal's level
        bool found;
    };
    for (const Case c : {Case{0, 0.0f, true}, Case{12345, 1.0f, true}, Case{40000, 1.5f, true}, Case{2000, 0.0f, false}}) {
        std::vector<float> heard(s.size() + 48000, 0.0f);
        if (c.found) {
            // A little low-pass filtering and a halved level, as a loudspeaker and a microphone would.
            for (size_t i = 0; i < s.size(); ++i) {
                const float prev = i > 0 ? s[i - 1] : 0.0f;
                heard[c.delay + i] += 0.35f * s[i] + 0.15f * prev;
            }
        }
        for (float& v : heard) v += c.noiseLevel * LatencyProbe::kLevel * noise(random);
        if (!c.found) {
            for (float& v : heard) v += 0.2f * noise(random);  // noise only, no signal
        }
        SignalMatch match;
        EXPECT_EQ(findSignal(heard.data(), heard.size(), s, match), c.found) << "delay " << c.delay;
        if (c.found) {
            // The filter's centre of gravity lies 0.3 frames after the delay.
            EXPECT_NEAR(match.lag, c.delay + 0.3, 0.5) << "delay " << c.delay;
            EXPECT_GT(match.confidence, 0.1);
        } else {
            EXPECT_LT(match.confidence, 0.1);
        }
        std::printf("delay %zu noise %.1f: found at %.2f, confidence %.3f, peak/sidelobe %.1f\n", c.delay,
                    c.noiseLevel, match.lag, match.confidence, match.peakToSidelobe);
    }
    SignalMatch match;
    std::vector<float> silence(s.size() + 1000, 0.0f);
    EXPECT_FALSE(findSignal(silence.data(), silence.size(), s, match)) << "silence holds no signal";
    EXPECT_FALSE(findSignal(silence.data(), s.size() - 1, s, match)) << "too short";
}

TEST(LatencySignal, RenderedOnceFromTheFirstFrameOfTheNextBufferWithoutAllocating) {
    LatencyProbe probe;
    const std::vector<float>& s = probe.signal();
    std::vector<float> out(2 * 480);
    probe.mix(out.data(), 480, quavora::OutputFrame(0), kNoStamp, 48000);
    EXPECT_EQ(probe.startedAt(), -1) << "nothing before it is armed";
    probe.arm();
    int64_t frame = 1000;
    // The stamp in force says frame 520 is heard at 1 s: frame 1000 at 1.01 s.
    const quavora::OutputStamp stamp{quavora::OutputFrame(520), quavora::hostTime(1000000000)};
    {
        qxtest::AllocationScope scope;
        for (int calls = 0; !probe.finished() && calls < 1000; ++calls) {
            probe.mix(out.data(), 480, quavora::OutputFrame(frame), stamp, 48000);
            frame += 480;
        }
        if (qxtest::allocationHooksAvailable()) {
            EXPECT_EQ(scope.allocations(), 0);
        }
    }
    EXPECT_TRUE(probe.finished());
    EXPECT_EQ(probe.startedAt(), 1000);
    EXPECT_TRUE(probe.hadStamp());
    EXPECT_EQ(quavora::nanosOf(probe.heardAt()), 1010000000);
    EXPECT_EQ(frame, 1000 + 480 * static_cast<int64_t>((s.size() + 479) / 480));

    // Both channels carry it, added to what the buffer held.
    probe.arm();
    std::fill(out.begin(), out.end(), 0.25f);
    probe.mix(out.data(), 480, quavora::OutputFrame(5000), kNoStamp, 48000);
    for (int i = 0; i < 480; ++i) {
        ASSERT_FLOAT_EQ(out[2 * i], 0.25f + s[i]);
        ASSERT_FLOAT_EQ(out[2 * i + 1], 0.25f + s[i]);
    }
    probe.disarm();
    std::fill(out.begin(), out.end(), 0.0f);
    probe.mix(out.data(), 480, quavora::OutputFrame(5480), kNoStamp, 48000);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; })) << "withdrawn";
}

TEST(LatencyCalibration, RefusedWithoutARunningEngine) {
    double roundTrip = 0, offset = 0, confidence = -1;
    EXPECT_EQ(qx_calibrate_latency(0, &roundTrip, &offset, &confidence), -1);
    EXPECT_TRUE(std::isnan(roundTrip));
    EXPECT_TRUE(std::isnan(offset));
    EXPECT_EQ(confidence, 0.0);
    EXPECT_EQ(qx_calibrate_latency(0, nullptr, nullptr, nullptr), -1);
    qx_handle h = qx_create(48000);
    EXPECT_EQ(qx_calibrate_latency(h, &roundTrip, &offset, &confidence), -1) << "not started";
    qx_destroy(h);
}

}  // namespace
