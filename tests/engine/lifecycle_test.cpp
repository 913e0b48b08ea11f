// Engine construction, start, stop and destruction with a live null-audio device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "devices/backend.h"
#include "engine/engine.h"
#include "support/quiet_backend.h"

using quavora::Engine;

namespace {

// Waits until the output device has rendered at least `frames` frames.
bool waitForOutput(const Engine& e, int64_t frames, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (e.transport().publishedOutputFrames().value() >= frames) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(EngineLifecycle, NewEngineRendersSilenceAtPositionZero) {
    Engine e(48000);
    EXPECT_EQ(e.sampleRate(), 48000);
    EXPECT_FALSE(e.transport().playing());
    EXPECT_FALSE(e.analysisRunning());
    EXPECT_EQ(e.transport().outputStamp().frame.value(), -1);
    EXPECT_EQ(quavora::Capture::kCaptureRingFrames, 262144);
    std::vector<float> out(2 * 512, 1.0f);
    e.render(out.data(), 512);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(e.transport().publishedOutputFrames().value(), 512);
}

TEST(EngineLifecycle, StartTwiceRunsOneAnalysisThreadAndStopJoinsIt) {
    Engine e(48000);
    ASSERT_TRUE(e.start());
    const std::thread::id first = e.analysisThreadId();
    EXPECT_NE(first, std::thread::id());
    EXPECT_TRUE(e.stretchWorkerRunning());
    ASSERT_TRUE(e.start());
    EXPECT_EQ(e.analysisThreadId(), first) << "a second start must not start a second thread";
    ASSERT_TRUE(waitForOutput(e, 4800)) << "the null output device never called render";
    // Output frames are stamped by the device callback.
    EXPECT_GE(e.transport().outputStamp().frame.value(), 0);
    EXPECT_GT(quavora::nanosOf(e.transport().outputStamp().time), 0);

    e.stop();
    EXPECT_FALSE(e.analysisRunning());
    EXPECT_FALSE(e.stretchWorkerRunning());
    EXPECT_EQ(e.analysisThreadId(), std::thread::id()) << "the analysis thread was joined";
    const int64_t frames = e.transport().publishedOutputFrames().value();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(e.transport().publishedOutputFrames().value(), frames) << "render kept running after stop";

    // A later start resumes output.
    ASSERT_TRUE(e.start());
    EXPECT_TRUE(waitForOutput(e, frames + 4800));
    e.stop();
}

TEST(EngineLifecycle, StopWithoutStartIsHarmless) {
    Engine e(44100);
    e.stop();
    e.stop();
    EXPECT_FALSE(e.analysisRunning());
    EXPECT_EQ(e.analysisThreadId(), std::thread::id()) << "the analysis thread was joined";
}

TEST(EngineLifecycle, NullAudioDeviceRendersAtRealTimePace) {
    Engine e(48000);
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(waitForOutput(e, 480));
    const int64_t f0 = e.transport().publishedOutputFrames().value();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int64_t f1 = e.transport().publishedOutputFrames().value();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    e.stop();
    const double rate = (f1 - f0) / secs;
    // Null devices pace themselves to the clock; allow for a loaded machine.
    EXPECT_GT(rate, 48000 * 0.7);
    EXPECT_LT(rate, 48000 * 1.3);
}

// Destroying a running engine stops the device before fields are freed; under
// AddressSanitizer a render after free would abort the test.
TEST(EngineLifecycle, DestroyWhileRunningStopsDevicesFirst) {
    for (int i = 0; i < 5; ++i) {
        qx_handle h = qx_create(48000);
        ASSERT_NE(h, 0);
        ASSERT_EQ(qx_start(h), 1);
        auto* e = quavora::liveEngine(h);
        ASSERT_TRUE(waitForOutput(*e, 960));
        qx_destroy(h);
    }
}

TEST(EngineLifecycle, StartAndStopFromSeveralThreads) {
    Engine e(48000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&e, t] {
            for (int i = 0; i < 10; ++i) {
                if ((i + t) % 2 == 0) e.start();
                else e.stop();
            }
        });
    }
    for (auto& th : threads) th.join();
    e.stop();
    EXPECT_FALSE(e.analysisRunning());
}

// Polls the position every millisecond for `span`; the largest backward step seen.
double largestStepBack(qx_handle h, std::chrono::milliseconds span, double& last) {
    double worst = 0.0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        const double p = qx_position(h);
        worst = std::max(worst, last - p);
        last = p;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return worst;
}

// Where one chunk's clock entry meets the next, the two may differ by
// floating-point rounding, far below a nanosecond; that is not a step.
constexpr double kRounding = 1e-9;

// The song position follows what is heard: it stands still while no output
// runs (after qx_stop, the transport still playing), never steps back while
// playing without a command, and does not jump back when the output starts
// again.
TEST(EngineLifecycle, PositionHoldsWhileNoOutputRunsAndNeverStepsBack) {
    const qx_handle h = qx_create(48000);
    ASSERT_EQ(qx_start(h), 1);
    qx_play(h);
    double last = 0.0;
    EXPECT_LT(largestStepBack(h, std::chrono::milliseconds(1500), last), kRounding) << "while simply playing";
    EXPECT_GT(last, 0.5);

    qx_stop(h);
    // What was rendered before the stop may still count as heard for one
    // device latency; after that the position stands.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double stopped = qx_position(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(qx_position(h), stopped) << "the position ran on without output";
    EXPECT_EQ(qx_playing(h), 1) << "stop leaves the transport playing";

    ASSERT_EQ(qx_start(h), 1);
    last = stopped;
    EXPECT_LT(largestStepBack(h, std::chrono::milliseconds(1000), last), kRounding) << "after the output started again";
    EXPECT_GT(last, stopped + 0.3);
    qx_destroy(h);
}

TEST(EngineLifecycle, NowNanosIsMonotonic) {
    const int64_t a = Engine::nowNanos();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t b = qx_now_nanos();
    EXPECT_GE(b - a, 2000000);
}

// A backend whose output takes a while to stop, which widens the moment
// between a stop's device part and the end of the stop.
class SlowStopBackend final : public qxtest::QuietBackend {
public:
    bool startOutput() override {
        output = true;
        return true;
    }
    void stopOutput() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        output = false;
    }
    std::atomic<bool> output{false};
};

// A start and a stop from two threads at once end either stopped, or with
// the output running together with the stretch worker and the analysis thread.
TEST(EngineLifecycle, StartRacingStopNeverLeavesTheOutputWithoutItsThreads) {
    Engine e(48000);
    auto backend = std::make_unique<SlowStopBackend>();
    SlowStopBackend& b = *backend;
    e.useBackend(std::move(backend));
    int orphaned = 0, running = 0;
    for (int round = 0; round < 60; ++round) {
        ASSERT_TRUE(e.start());
        std::thread stopper([&] { e.stop(); });
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 50 * (round % 20)));
        e.start();
        stopper.join();
        if (b.output) {
            ++running;
            orphaned += !(e.stretchWorkerRunning() && e.analysisRunning());
        }
    }
    e.stop();
    std::printf("%d of 60 rounds ended running\n", running);
    EXPECT_EQ(orphaned, 0) << "output running without its threads";
}

}  // namespace
