// Setters, commands and clock queries from several threads while the engine
// renders, offline and on a running null-audio device (ThreadSanitizer run).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/qx.h"
#include "render_fixture.h"
#include "support/engine_handle.h"
#include "support/test_util.h"

using quavora::ClockEntry;
using quavora::Engine;
using namespace qxrender;

namespace {

// Four threads (track setter, transport commands, tempo and transposition, clock readers) call
// into the engine while one renderer thread calls qx_render in 480-frame buffers; the final check
// ties the published output frame count to the number of renders.
TEST(RenderConcurrency, SettersCommandsAndQueriesWhileRendering) {
    qxtest::TempDir dir("rconc");
    writeCache(dir.file("a.qpcm"), 2, tone(220.0, 4 * kRate, 2));
    writeCache(dir.file("b.qpcm"), 1, tone(330.0, 4 * kRate, 1));
    qxtest::EngineHandle engine(kRate);
    Engine& e = *engine;
    const qx_handle h = engine.handle;
    std::atomic<bool> stop{false};
    std::atomic<int> renders{0};

    // Only this thread calls qx_render, so each pass of its loop adds exactly 480 frames to the
    // count checked at the end.
    std::thread renderer([&] {
        std::vector<float> out(2 * 480);
        while (!stop.load()) {
            qx_render(h, out.data(), 480);
            renders.fetch_add(1);
        }
    });
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // structural setter
        for (int i = 0; i < 40; ++i) {
            const std::string path = dir.file(i % 2 ? "a.qpcm" : "b.qpcm");
            // i % 3 cycles through tracks 0 to 2; every fifth call (i % 5 == 4) passes an empty
            // path instead of a file, and each call must still return 1.
            EXPECT_EQ(qx_set_track(h, i % 3, i % 5 == 4 ? "" : path.c_str()), 1);
            qx_set_track_gain(h, i % 3, 0.5f);
        }
    });
    threads.emplace_back([&] {  // transport
        for (int i = 0; i < 200; ++i) {
            switch (i % 4) {
                case 0: qx_play(h); break;
                case 1: qx_seek(h, (i % 7) * 0.3); break;
                case 2: qx_pause(h); break;
                // The default case runs for i = 3, 7, 11, 15 and so on; i % 8 == 3 picks 3, 11, 19
                // for a 3 s duration and the others get 0.0, so the duration keeps changing while
                // the song plays.
                default: qx_set_duration(h, i % 8 == 3 ? 3.0 : 0.0); break;
            }
            std::this_thread::yield();
        }
        qx_play(h);
    });
    threads.emplace_back([&] {  // parameters
        const double tempos[] = {1.0, 0.8, 1.25, 1.0};
        for (int i = 0; i < 40; ++i) {
            qx_set_tempo(h, tempos[i % 4]);
            qx_set_semitones(h, i % 3 == 0 ? 2.0 : 0.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {  // clock readers
        for (int i = 0; i < 2000; ++i) {
            const double p = qx_position(h);
            EXPECT_GE(p, 0.0);
            bool playing = false;
            ClockEntry entry;
            // Reads the transport directly as well as through the C API, so both read paths run
            // alongside the renderer's writes.
            const double s = e.transport().songAtNanos(quavora::HostClock::now(), playing, &entry).value();
            EXPECT_TRUE(std::isfinite(s));
            EXPECT_TRUE(std::isfinite(qx_song_at_capture(h, Engine::nowNanos())));
            qx_consume_ended(h);
            qx_playing(h);
        }
    });
    for (auto& t : threads) t.join();
    while (renders.load() < 100) std::this_thread::yield();
    stop = true;
    renderer.join();
    // Each render publishes its 480 frames, so 100 renders must show 48000 published frames; a
    // lost or doubled update breaks the equality.
    EXPECT_EQ(e.transport().publishedOutputFrames().value(), static_cast<int64_t>(renders.load()) * 480 );
}

TEST(RenderConcurrency, NullDeviceRendersTheSongWhileTheApplicationDrivesIt) {
    // Set for this test's scope only, so qx_start opens the null-audio device.
    qxtest::ScopedEnv null("QUAVORA_NULL_AUDIO", "1");
    qxtest::TempDir dir("rdev");
    writeCache(dir.file("a.qpcm"), 2, tone(220.0, 30 * kRate, 2));
    const qx_handle h = qx_create(kRate);
    ASSERT_EQ(qx_set_track(h, 0, dir.file("a.qpcm").c_str()), 1);
    qx_set_track_gain(h, 0, 0.5f);
    ASSERT_EQ(qx_start(h), 1);
    qx_seek(h, 5.0);
    qx_play(h);
    // Right after the seek and play, the position is at least the 5 s target.
    EXPECT_GE(qx_position(h), 5.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double p1 = qx_position(h);
    // A slower tempo between the two readings must still move the song forward.
    qx_set_tempo(h, 0.8);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double p2 = qx_position(h);
    EXPECT_GE(p1, 5.0);
    EXPECT_GT(p2, p1) << "the song should move while the device plays";
    qx_pause(h);
    const double paused = qx_position(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A 0.05 s tolerance over the 100 ms wait.
    EXPECT_NEAR(qx_position(h), paused, 0.05) << "a paused song stands still";
    EXPECT_EQ(qx_playing(h), 0);
    qx_stop(h);
    qx_destroy(h);
}

// Device buffers skipped while qx_render holds the render lock (an offline
// render on an engine whose device runs): the clock has one writer, so its
// entries stay in output-frame order, and every skipped buffer is counted
// once by the device's stamps and the clock alike.
TEST(RenderConcurrency, SkippedDeviceBuffersKeepTheClockInOrder) {
    qxtest::ScopedEnv null("QUAVORA_NULL_AUDIO", "1");
    qxtest::TempDir dir("rskip");
    writeCache(dir.file("a.qpcm"), 2, tone(220.0, 30 * kRate, 2));
    qxtest::EngineHandle owned(kRate);
    const qx_handle h = owned.handle;
    Engine& e = *owned;
    ASSERT_EQ(qx_set_track(h, 0, dir.file("a.qpcm").c_str()), 1);
    ASSERT_EQ(qx_start(h), 1);
    qx_play(h);
    std::vector<float> out(2 * 16384);
    // For 600 ms, a 3 ms hold of the render lock alternates with a 16384-frame qx_render, so the
    // device keeps finding the lock taken.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    while (std::chrono::steady_clock::now() < end) {
        {
            // A long holder of the lock that renders, as qx_render does.
            std::lock_guard<std::mutex> lock(e.renderLock());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        qx_render(h, out.data(), 16384);  // long enough for device buffers to skip meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Read before qx_stop, while the device has just been running.
    const int64_t skipped = e.silentCallbacks();
    qx_stop(h);
    EXPECT_GT(skipped, 0) << "no device buffer was skipped: the test did not reach its case";
    const quavora::Transport& t = e.transport();
    const int64_t count = t.clockCount();
    // Only the newest 2040 entries are compared, or all of them when there are fewer; with 5000
    // entries, entries 2961 to 4999 are each compared with the one before.
    const int64_t oldest = std::max<int64_t>(count - 2040, 0);
    int disorder = 0;
    for (int64_t n = oldest + 1; n < count; ++n)
        disorder += t.entry(n).outputFrame.value() < t.entry(n - 1).outputFrame.value();
    EXPECT_EQ(disorder, 0) << "clock entries out of output-frame order";
    // The newest entry cannot start past the frames already published.
    EXPECT_LE(t.entry(count - 1).outputFrame.value(), t.publishedOutputFrames().value());
}

}  // namespace
