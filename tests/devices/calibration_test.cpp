// Automatic latency calibration: the signal search on made-up input, the
// probe in the render path, and whole calibrations on a simulated loopback
// whose timing lines jump during some measurements. Runs on real device
// paths are in calibration_pulse_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/qx.h"
#include "devices/backend.h"
#include "devices/latency_calibration.h"
#include "devices/latency_probe.h"
#include "engine/engine.h"
#include "support/alloc_counter.h"
#include "support/engine_handle.h"
#include "support/test_util.h"
#include "support/quiet_backend.h"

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

// A loopback played by a thread of its own, four times faster than real time:
// the output's left channel reaches the microphone `kLoopFrames` later. The
// output stamps say each frame is heard `stampErrorMs` later than it reaches
// the microphone, so a calibration should answer that much. At the jumps'
// times (counted in output frames from the start of a measurement signal),
// the input's timing line jumps (the engine is told, as the device layer
// tells it) to the given offset in milliseconds, as the server's timing does
// when a busy machine holds it up.
class LoopbackBackend final : public qxtest::QuietBackend {
public:
    static constexpr int kFrames = 480;
    static constexpr int kLoopFrames = 1500;

    struct Jump {
        int signal;      // the how-manieth measurement signal (from 1)
        double shiftMs;  // the input line's offset from then on
        int64_t after;   // output frames after that signal's start
    };

    LoopbackBackend(quavora::Engine& engine, double stampErrorMs, std::vector<Jump> jumps)
        : engine_(engine), stampErrorMs_(stampErrorMs), jumps_(std::move(jumps)) {}
    ~LoopbackBackend() override { stopOutput(); }

    bool startOutput() override {
        if (!thread_.joinable()) {
            running_ = true;
            thread_ = std::thread([this] { run(); });
        }
        return true;
    }
    void stopOutput() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    bool startInput() override { return input_ = true; }
    void stopInput() override { input_ = false; }
    double outputLatencyMs() override { return 3.0; }
    double inputLatencyMs() override { return 2.0; }
    std::string activeOutputDevice() override { return "loop"; }
    std::string activeInputDevice() override { return "loop"; }

    int signalsPlayed() const { return onsets_.load(); }

private:
    static int64_t nanosAt(int64_t frame) { return 1000000000LL + frame * 1000000000LL / 48000; }

    void run() {
        std::vector<float> out(2 * kFrames), in(kFrames);
        std::deque<float> loop(kLoopFrames, 0.0f);
        int64_t frame = 0;
        int64_t onsetFrame = 0;
        double inputShiftMs = 0.0;
        bool sounding = false;
        while (running_) {
            // Output frame f reaches the microphone as input frame f + kLoopFrames.
            const int64_t heard = nanosAt(frame + kLoopFrames) + static_cast<int64_t>(stampErrorMs_ * 1e6);
            engine_.outputBuffer(out.data(), kFrames, quavora::hostTime(heard));
            const bool loud = std::any_of(out.begin(), out.end(), [](float v) { return v != 0.0f; });
            if (loud && !sounding) {
                ++onsets_;
                onsetFrame = frame;
            }
            sounding = loud;
            for (const Jump& j : jumps_) {
                const int64_t at = onsetFrame + j.after;
                if (j.signal == onsets_.load() && at >= frame && at < frame + kFrames) {
                    inputShiftMs = j.shiftMs;
                    engine_.capture().pathJumped();
                }
            }
            for (int i = 0; i < kFrames; ++i) loop.push_back(out[2 * i]);
            for (int i = 0; i < kFrames; ++i) {
                in[i] = loop.front();
                loop.pop_front();
            }
            if (input_) {
                const int64_t at = nanosAt(frame) + static_cast<int64_t>(inputShiftMs * 1e6);
                engine_.inputBuffer(in.data(), kFrames, quavora::hostTime(at));
            }
            frame += kFrames;
            std::this_thread::sleep_for(std::chrono::microseconds(2500));
        }
    }

    quavora::Engine& engine_;
    const double stampErrorMs_;
    const std::vector<Jump> jumps_;
    std::atomic<bool> running_{false}, input_{false};
    std::atomic<int> onsets_{0};
    std::thread thread_;
};

TEST(LatencyCalibration, MeasurementsDuringWhichTheTimingJumpedAreNotUsed) {
    // 0.6 s after a signal's start it has been heard to its end and the
    // jump's news had time to arrive: such a jump does not matter.
    constexpr int64_t kLate = 28800;
    // A calibration measures at most this often.
    constexpr int kMeasurements = 12;
    std::vector<LoopbackBackend::Jump> everySignal;
    for (int n = 1; n <= kMeasurements; ++n) everySignal.push_back({n, n % 2 == 1 ? 5.0 : 0.0, 0});
    struct Case {
        const char* name;
        std::vector<LoopbackBackend::Jump> jumps;
        int code;
        int signals;  // measurement signals played
    };
    const Case cases[] = {
        {"steady", {}, 0, 2},
        // The first two measurements agree with each other but were taken
        // across jumps; the third one jumps back and is not used either.
        {"two agreeing measurements across jumps", {{1, 5.0, 0}, {2, 5.0, 0}, {3, 0.0, 0}}, 0, 5},
        {"jumps every time", everySignal, -4, kMeasurements},
        {"jumps after the signal was heard", {{1, 0.0, kLate}, {2, 0.0, kLate}}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::EngineHandle e(48000);
        auto backend = std::make_unique<LoopbackBackend>(*e, 7.0, c.jumps);
        LoopbackBackend& loop = *backend;
        e->useBackend(std::move(backend));
        ASSERT_EQ(qx_start(e.handle), 1);
        ASSERT_EQ(qx_mic_start(e.handle), 1);
        double roundTrip = 0, offset = 0, confidence = 0;
        EXPECT_EQ(qx_calibrate_latency(e.handle, &roundTrip, &offset, &confidence), c.code);
        EXPECT_EQ(loop.signalsPlayed(), c.signals);
        if (c.code == 0) {
            // The stamps place each frame 7 ms late: the offset takes it back.
            EXPECT_NEAR(offset, -7.0, 0.05);
            EXPECT_NEAR(roundTrip, -7.0 + 3.0 + 2.0, 0.05);
            EXPECT_GT(confidence, 0.9);
        } else {
            EXPECT_TRUE(std::isnan(offset));
            EXPECT_GT(confidence, 0.9) << "the signal was heard clearly every time";
        }
        qx_stop(e.handle);
    }
}

}  // namespace
