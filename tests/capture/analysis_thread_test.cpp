// The analysis thread against live device threads: a capture thread and an
// output thread stamp and deliver buffers at their own pace while the
// application records, polls readings and reads the meters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "fake_backend.h"
#include "signals.h"

using quavora::Engine;

namespace {

using namespace std::chrono_literals;

// Device threads of a fake backend: a sine of `hz` into the microphone, render into nowhere.
struct Devices {
    Devices(Engine& e, double hz) : engine(e) {
        input = std::thread([this, hz] {
            std::vector<float> block(480);
            int64_t n = 0;
            while (!stop) {
                for (auto& v : block) v = static_cast<float>(0.1 * std::sin(2.0 * M_PI * hz * static_cast<double>(n++) / engine.sampleRate()));
                engine.inputBuffer(block.data(), 480, quavora::HostClock::now() - 10ms);
                std::this_thread::sleep_for(2ms);
            }
        });
        output = std::thread([this] {
            std::vector<float> out(2 * 480);
            while (!stop) {
                engine.outputBuffer(out.data(), 480, quavora::HostClock::now() + 10ms);
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~Devices() {
        stop = true;
        input.join();
        output.join();
    }
    Engine& engine;
    std::atomic<bool> stop{false};
    std::thread input, output;
};

TEST(AnalysisThread, ReadingsAndTakeWhileDevicesRun) {
    for (int rate : {48000, 44100}) {
        qx_handle h = qx_create(rate);
        Engine& e = *quavora::liveEngine(h);
        e.useBackend(std::make_unique<qxtest::FakeBackend>(true));
        ASSERT_EQ(qx_start(h), 1);
        ASSERT_EQ(qx_mic_start(h), 1);
        {
            Devices devices(e, 220.0);
            qx_seek(h, 20.0);
            qx_play(h);
            qx_record_start(h);
            std::vector<double> readings(5 * 64);
            int voiced = 0, polled = 0;
            double lastSong = -1.0;
            bool ordered = true;
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (voiced < 10 && std::chrono::steady_clock::now() < deadline) {
                const int n = qx_poll_pitch(h, readings.data(), 64);
                for (int i = 0; i < n; ++i) {
                    const double* r = &readings[5 * static_cast<size_t>(i)];
                    ++polled;
                    if (r[1] != 1.0 || std::isnan(r[2])) continue;
                    EXPECT_NEAR(r[2], 57.0, 0.05) << "rate " << rate;
                    EXPECT_GT(r[3], 0.9);
                    EXPECT_NEAR(r[4], 0.1 / std::sqrt(2.0), 0.01);
                    ordered = ordered && r[0] >= lastSong;
                    lastSong = r[0];
                    ++voiced;
                }
                std::vector<float> spectrum(1024);
                qx_spectrum(h, spectrum.data(), 1024);
                EXPECT_GE(qx_mic_level(h), 0.0f);
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_GE(voiced, 10) << "rate " << rate << ": " << polled << " readings polled";
            EXPECT_TRUE(ordered) << "song seconds of the playing readings only move forward";
            EXPECT_GE(lastSong, 20.0);
            qx_record_stop(h);
        }
        EXPECT_GT(qx_take_sample_count(h), 0);
        EXPECT_GE(qx_take_segment_count(h), 1);
        std::vector<double> seg(4 * static_cast<size_t>(qx_take_segment_count(h)));
        ASSERT_EQ(qx_take_segments(h, seg.data(), static_cast<int>(seg.size() / 4)), static_cast<int>(seg.size() / 4));
        EXPECT_EQ(seg[0], 0.0);
        // From where the song was played, less what was captured between the
        // recording's start and the song first being heard (a take keeps it,
        // on the same line; a few ms on a slow machine).
        EXPECT_NEAR(seg[1], 20.0, 0.1);
        qx_mic_stop(h);
        qx_stop(h);
        EXPECT_FALSE(e.analysisRunning());
        qx_destroy(h);
    }
}

}  // namespace
