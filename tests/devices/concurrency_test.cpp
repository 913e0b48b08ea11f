// Start, stop and device switching from several threads at once (null audio).
// Run under ThreadSanitizer too: any unsynchronised access between the
// application threads, the device threads and the notifications is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_test_util.h"
#include "engine/engine.h"
#include "support/pulse_server.h"
#include "support/test_util.h"

using quavora::Engine;

namespace {

TEST(DeviceConcurrency, StartStopAndSwitchFromSeveralThreads) {
    Engine e(48000);
    std::atomic<bool> done{false};
    // A reader of everything the device threads publish.
    std::thread reader([&] {
        while (!done.load()) {
            (void)quavora::nanosOf(e.transport().outputStamp().time);
            (void)e.transport().outputStamp().frame.value();
            (void)quavora::nanosOf(e.capture().captureStamp().time);
            (void)e.capture().captureStamp().frame.value();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&e, t] {
            const std::string uids[] = {"", "0", "missing"};
            for (int i = 0; i < 12; ++i) {
                switch ((t + i) % 6) {
                    case 0: e.start(); break;
                    case 1: e.setOutputDevice(uids[(t + i) % 3]); break;
                    case 2: qxtest::startInput(e); break;
                    case 3: e.setInputDevice(uids[(t * 7 + i) % 3]); break;
                    case 4: qxtest::revive(e); break;
                    case 5: (t % 2 == 0) ? e.stop() : qxtest::stopInput(e); break;
                }
                (void)e.outputLatencyMs();
                (void)e.inputLatencyMs();
                (void)e.activeOutputDevice();
                (void)e.activeInputDevice();
            }
        });
    }
    for (std::thread& t : threads) t.join();

    // Whatever the interleaving, the engine still starts and stops cleanly.
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(qxtest::startInput(e));
    const int64_t frames = e.transport().publishedOutputFrames().value();
    EXPECT_TRUE(qxtest::waitFor([&] { return e.transport().publishedOutputFrames().value() > frames + 960; }));
    EXPECT_EQ(e.activeOutputDevice(), "0");
    EXPECT_EQ(e.activeInputDevice(), "0");
    e.stop();
    done.store(true);
    reader.join();
    EXPECT_EQ(e.outputLatencyMs(), 0.0);
    EXPECT_EQ(e.inputLatencyMs(), 0.0);
    const int64_t stopped = e.transport().publishedOutputFrames().value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(e.transport().publishedOutputFrames().value(), stopped) << "render ran after stop";
}

// The same on PulseAudio, where notifications (started, rerouted) arrive on
// the device threads while the default sink changes under the streams.
TEST(DeviceConcurrency, SwitchingWhileThePulseServerMovesStreams) {
    qxtest::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    qxtest::ScopedEnv real("QUAVORA_NULL_AUDIO", nullptr);
    Engine e(48000);
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int i = 0; !done.load() && i < 40; ++i) {
            pulse.pactl(std::string("set-default-sink ") + (i % 2 ? "qsink" : "qsink2"));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&e, t] {
            const std::string uids[] = {"", "qsink", "qsink2"};
            for (int i = 0; i < 8; ++i) {
                switch ((t + i) % 4) {
                    case 0: e.start(); break;
                    case 1: e.setOutputDevice(uids[(t + i) % 3]); break;
                    case 2: qxtest::startInput(e); break;
                    case 3: e.setInputDevice(i % 2 ? "qsink.monitor" : ""); break;
                }
                (void)e.outputLatencyMs();
                (void)e.activeOutputDevice();
                (void)e.activeInputDevice();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    done.store(true);
    mover.join();

    ASSERT_TRUE(e.start());
    const int64_t frames = e.transport().publishedOutputFrames().value();
    EXPECT_TRUE(qxtest::waitFor([&] { return e.transport().publishedOutputFrames().value() > frames + 4800; }));
    const std::string active = e.activeOutputDevice();
    EXPECT_TRUE(active == "qsink" || active == "qsink2") << active;
    e.stop();
}

// Engine code on the PulseAudio device threads against application threads:
// every device callback passes through libpulse, so this is where a race in
// the engine would hide behind a suppression of the whole library. The song
// plays stretched with the microphone on while other threads seek, pause,
// change tempo and gains, render offline on the same engine (device buffers
// skip meanwhile), poll readings and query the clock and the output
// statistics that the device thread writes.
TEST(DeviceConcurrency, EngineOnThePulseDeviceThreadsAgainstApplicationThreads) {
    qxtest::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    qxtest::ScopedEnv real("QUAVORA_NULL_AUDIO", nullptr);
    qxtest::TempDir dir("pulse-race");
    const std::string track = dir.file("t.qpcm");
    {
        std::vector<int16_t> mono(48000 * 20);
        for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i)));
        FILE* f = std::fopen(track.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const uint32_t head[3] = {48000, 1, static_cast<uint32_t>(mono.size())};
        std::fwrite("QPCM", 1, 4, f);
        std::fwrite(head, 4, 3, f);
        std::fwrite(mono.data(), 2, mono.size(), f);
        std::fclose(f);
    }
    Engine e(48000);
    ASSERT_TRUE(e.setTrack(0, track.c_str()));
    e.mixer().setTrackGain(0, 0.5f);
    ASSERT_TRUE(e.start());
    ASSERT_TRUE(qxtest::startInput(e));
    e.transport().setTempo(1.25);
    e.play();
    std::atomic<bool> done{false};
    std::thread commands([&] {
        for (int i = 0; !done.load(); ++i) {
            switch (i % 5) {
                case 0: e.transport().seek(0.5 * (i % 7)); break;
                case 1: e.transport().pause(); break;
                case 2: e.play(); break;
                case 3: e.transport().setTempo(i % 2 ? 0.8 : 1.25); break;
                case 4: e.transport().setSemitones(i % 3 == 0 ? 2.0 : 0.0); break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    std::thread gains([&] {
        for (int i = 0; !done.load(); ++i) {
            e.mixer().setTrackGain(0, 0.3f + 0.2f * static_cast<float>(i % 10) / 10.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread offline([&] {
        std::vector<float> out(2 * 8192);
        while (!done.load()) {
            e.render(out.data(), 8192);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<quavora::PitchReading> readings(64);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        (void)e.transport().position();
        (void)e.capture().pollPitch(readings.data(), 64);
        const quavora::AudioStats stats = e.audioStats();
        EXPECT_GE(stats.loadMax, stats.loadMedian);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    commands.join();
    gains.join();
    offline.join();
    const int64_t frames = e.transport().publishedOutputFrames().value();
    e.play();
    EXPECT_TRUE(qxtest::waitFor([&] { return e.transport().publishedOutputFrames().value() > frames + 4800; }))
        << "the device renders on afterwards";
    e.stop();
}

}  // namespace
