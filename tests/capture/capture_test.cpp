// The capture ring and level, microphone start and stop, and the reading ring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "support/engine_handle.h"
#include "engine/engine.h"
#include "fake_backend.h"
#include "support/alloc_counter.h"

using quavora::Engine;
using quavora::PitchReading;
using qxtest::FakeBackend;

namespace {

TEST(Capture, CallbackWritesTheRingModuloItsSizeAndDecaysTheLevel) {
    Engine e(48000);
    std::vector<float> block(480);
    for (int i = 0; i < 480; ++i) block[i] = (i == 7 ? -0.5f : 0.25f);
    e.capture().captured(block.data(), 480);
    EXPECT_EQ(e.capture().capturedFrames().value(), 480);
    EXPECT_EQ(e.capture().sampleAt(quavora::CaptureFrame(7)), -0.5f);
    EXPECT_FLOAT_EQ(e.capture().level(), 0.5f);

    // Silence: the level falls by 0.9 per buffer.
    const std::vector<float> quiet(480, 0.0f);
    e.capture().captured(quiet.data(), 480);
    e.capture().captured(quiet.data(), 480);
    EXPECT_FLOAT_EQ(e.capture().level(), 0.5f * 0.9f * 0.9f);
    // A louder buffer sets the peak at once.
    std::vector<float> loud(100, 0.0f);
    loud[50] = 0.8f;
    e.capture().captured(loud.data(), 100);
    EXPECT_FLOAT_EQ(e.capture().level(), 0.8f);

    // Wrapping: frame f sits at f mod 262144.
    std::vector<float> filler(quavora::Capture::kCaptureRingFrames - 3 - 1540, 0.0f);
    e.capture().captured(filler.data(), static_cast<int>(filler.size()));
    ASSERT_EQ(e.capture().capturedFrames().value(), quavora::Capture::kCaptureRingFrames - 3);
    const float tail[6] = {1, 2, 3, 4, 5, 6};
    e.capture().captured(tail, 6);
    EXPECT_EQ(e.capture().sampleAt(quavora::CaptureFrame(quavora::Capture::kCaptureRingFrames - 1)), 3.0f);
    EXPECT_EQ(e.capture().sampleAt(quavora::CaptureFrame(0)), 4.0f);
    EXPECT_EQ(e.capture().sampleAt(quavora::CaptureFrame(2)), 6.0f);
    EXPECT_EQ(e.capture().capturedFrames().value(), quavora::Capture::kCaptureRingFrames + 3);
}

TEST(Capture, CallbackAllocatesNothing) {
    ASSERT_TRUE(qxtest::allocationHooksAvailable());
    Engine e(48000);
    std::vector<float> block(512, 0.1f);
    qxtest::AllocationScope scope;
    // As the input device does: each buffer stamped, then written (wraps the ring).
    for (int i = 0; i < 600; ++i) e.inputBuffer(block.data(), 512, quavora::HostClock::now());
    EXPECT_EQ(scope.allocations(), 0);
    EXPECT_EQ(scope.frees(), 0);
}

TEST(Microphone, StartResetsTheCountAndStopEndsRecordingAndLevel) {
    qxtest::EngineHandle owned(48000);
    Engine& e = *owned;
    auto* fake = new FakeBackend(true);
    e.useBackend(std::unique_ptr<quavora::Backend>(fake));
    std::vector<float> block(480, 0.3f);
    e.capture().captured(block.data(), 480);
    e.capture().stamp(quavora::hostTime(0));
    ASSERT_EQ(e.capture().captureStamp().frame.value(), 480);

    ASSERT_EQ(qx_mic_start(owned.handle), 1);
    EXPECT_TRUE(e.capture().active());
    EXPECT_EQ(e.capture().capturedFrames().value(), 0);
    EXPECT_EQ(e.capture().captureStamp().frame.value(), -1);
    EXPECT_EQ(e.capture().sampleAt(quavora::CaptureFrame(0)), 0.3f) << "the ring is not cleared";
    // A second start touches nothing.
    e.capture().captured(block.data(), 480);
    EXPECT_TRUE(e.micStart());
    EXPECT_EQ(fake->inputStarts.load(), 1);
    EXPECT_EQ(e.capture().capturedFrames().value(), 480);

    e.recordStart();
    qx_mic_stop(owned.handle);
    EXPECT_FALSE(e.capture().active());
    EXPECT_FALSE(e.capture().recording());
    EXPECT_EQ(e.capture().level(), 0.0f);
    EXPECT_EQ(qx_mic_level(owned.handle), 0.0f);
    EXPECT_FALSE(fake->inputRunning.load());
}

TEST(Microphone, FailedInputStartReportsZeroAndChangesNothingElse) {
    qxtest::EngineHandle owned(48000);
    Engine& e = *owned;
    e.useBackend(std::make_unique<FakeBackend>(false));
    EXPECT_EQ(qx_mic_start(owned.handle), 0);
    EXPECT_FALSE(e.capture().active());
    e.useBackend(nullptr);
    EXPECT_FALSE(e.micStart()) << "no backend";
    e.micStop();  // harmless without a backend
    EXPECT_EQ(qx_mic_start(0), 0);
    qx_mic_stop(0);
}

TEST(Microphone, RecordingStartedBeforeTheMicrophoneTakesTheNewCaptureFromItsStart) {
    Engine e(48000);
    e.useBackend(std::make_unique<FakeBackend>(true));
    std::vector<float> block(4800, 0.1f);
    e.capture().captured(block.data(), 4800);  // an earlier microphone session
    e.recordStart();
    EXPECT_EQ(e.capture().recordedUpTo().value(), 4800);
    ASSERT_TRUE(e.micStart());
    EXPECT_EQ(e.capture().recordedUpTo().value(), 0) << "rebased onto the restarted capture count";
}

// Fills the reading ring as the analysis thread does.
void publish(Engine& e, int count) {
    for (int i = 0; i < count; ++i) {
        const int64_t w = e.capture().readingsWritten();
        PitchReading r{static_cast<double>(w), w % 2 == 0, static_cast<float>(60 + w % 12), 0.95f, 0.1f};
        if (w % 3 == 0) r.midi = std::nanf("");
        e.capture().publishReading(r);
    }
}

TEST(Readings, PollHandsOutOldestFirstAndOnlyTheNewest256WhenBehind) {
    qx_handle h = qx_create(48000);
    Engine& e = *quavora::liveEngine(h);
    double out[5 * 4];
    EXPECT_EQ(qx_poll_pitch(h, out, 3), 0) << "nothing pending";
    publish(e, 10);
    ASSERT_EQ(qx_poll_pitch(h, out, 3), 3);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 1.0);
    EXPECT_TRUE(std::isnan(out[2])) << "NaN stays NaN";
    EXPECT_FLOAT_EQ(out[3], 0.95f);
    EXPECT_FLOAT_EQ(out[4], 0.1f);
    EXPECT_EQ(out[5], 1.0);
    EXPECT_EQ(out[6], 0.0);
    EXPECT_EQ(out[7], 61.0);
    ASSERT_EQ(qx_poll_pitch(h, out, 3), 3);
    EXPECT_EQ(out[0], 3.0);
    EXPECT_EQ(out[10], 5.0);
    EXPECT_EQ(qx_poll_pitch(h, out, 0), 0);
    EXPECT_EQ(qx_poll_pitch(h, nullptr, 3), 0);
    EXPECT_EQ(qx_poll_pitch(0, out, 3), 0);

    // 300 more readings: the poller gets readings 54 .. 309 (the newest 256).
    publish(e, 300);
    std::vector<double> all(5 * 400);
    ASSERT_EQ(qx_poll_pitch(h, all.data(), 400), 256);
    EXPECT_EQ(all[0], 54.0);
    EXPECT_EQ(all[5 * 255], 309.0);
    EXPECT_EQ(qx_poll_pitch(h, all.data(), 400), 0);
    qx_destroy(h);
}

// Input device thread writing while another thread reads what it published.
TEST(CaptureConcurrency, ReadersSeeEveryPublishedFrame) {
    qxtest::EngineHandle owned(48000);
    Engine& e = *owned;
    constexpr int kBlocks = 1000, kFrames = 256;  // less than the ring: nothing is overwritten
    std::thread writer([&] {
        std::vector<float> block(kFrames);
        int64_t frame = 0;
        for (int b = 0; b < kBlocks; ++b) {
            for (auto& v : block) v = static_cast<float>(frame++ % 1000) / 1000.0f;
            e.capture().captured(block.data(), kFrames);
        }
    });
    int64_t checked = 0;
    int mismatches = 0;
    while (checked < int64_t{kBlocks} * kFrames) {
        const int64_t end = e.capture().capturedFrames().value();
        for (; checked < end; ++checked) {
            mismatches += e.capture().sampleAt(quavora::CaptureFrame(checked & (quavora::Capture::kCaptureRingFrames - 1))) !=
                          static_cast<float>(checked % 1000) / 1000.0f;
        }
        (void)qx_mic_level(owned.handle);
    }
    writer.join();
    EXPECT_EQ(mismatches, 0);
}

// The input device thread stamps each buffer while another thread maps
// capture frames to host time: every stamp read is a frame and the time
// written with it, never the frame of one buffer with the time of the next
// (a whole buffer, 10 ms, off for every time mapped through it).
TEST(CaptureConcurrency, StampIsReadAsTheFrameAndTimeWrittenTogether) {
    qxtest::EngineHandle owned(48000);
    Engine& e = *owned;
    constexpr int kBuffers = 100000, kFrames = 480;
    constexpr int64_t kBufferNanos = 10000000;
    std::atomic<bool> done{false};
    std::thread device([&] {
        const std::vector<float> block(kFrames, 0.0f);
        for (int k = 0; k < kBuffers; ++k) {
            e.capture().stamp(quavora::hostTime(int64_t{k} * kBufferNanos));
            e.capture().captured(block.data(), kFrames);
        }
        done.store(true);
    });
    int64_t read = 0, torn = 0;
    while (!done.load()) {
        const quavora::CaptureStamp s = e.capture().captureStamp();
        if (s.frame.value() < 0) continue;
        ++read;
        torn += quavora::nanosOf(s.time) != s.frame.value() / kFrames * kBufferNanos ? 1 : 0;
    }
    device.join();
    EXPECT_GT(read, 0);
    EXPECT_EQ(torn, 0) << "of " << read << " stamps read";
}

// A poller that falls more than the ring behind while the analysis thread
// keeps publishing: every reading it gets is whole (all fields from one
// reading), and they come oldest first.
TEST(CaptureConcurrency, PollerFarBehindNeverGetsATornReading) {
    qxtest::EngineHandle owned(48000);
    Engine& e = *owned;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int64_t n = 0; !done.load(std::memory_order_relaxed); ++n) {
            const auto v = static_cast<float>(n % 1000000);
            e.capture().publishReading(PitchReading{static_cast<double>(n % 1000000), true, v, v, v});
        }
    });
    std::vector<double> out(5 * 512);
    int torn = 0, backwards = 0, polled = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end || polled < 1000) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // hundreds of readings behind
        const int n = qx_poll_pitch(owned.handle, out.data(), 512);
        for (int i = 0; i < n; ++i) {
            const double* r = &out[5 * static_cast<size_t>(i)];
            torn += !(r[2] == r[0] && r[3] == r[0] && r[4] == r[0]);
            if (i > 0 && r[0] <= out[5 * static_cast<size_t>(i - 1)] && r[0] > 1000.0) ++backwards;
        }
        polled += n;
    }
    done = true;
    writer.join();
    EXPECT_GT(polled, 1000);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
}

}  // namespace
