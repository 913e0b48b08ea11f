// The stretch worker thread and its hand-offs: the spare stretcher posted,
// primed, withdrawn and stopped while the worker runs; and an engine whose
// device thread renders while application threads seek, play, pause, change
// tempo and transposition, load tracks, and stop and start the engine
// (ThreadSanitizer run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "api/qx.h"
#include "devices/backend.h"
#include "engine/mixer/spare_primer.h"
#include "render_fixture.h"
#include "support/engine_handle.h"
#include "support/test_util.h"
#include "support/quiet_backend.h"

using quavora::Engine;
using quavora::SparePrimer;
using quavora::Stretcher;
using namespace qxrender;

namespace {

TEST(StretchWorker, SpareIsPostedPrimedWithdrawnAndStopped) {
    Stretcher spare(kRate);
    SparePrimer primer;
    std::atomic<bool> running{true};
    std::thread worker([&] { primer.run(running); });
    std::mt19937 rng(7);
    int posts = 0, primedSeen = 0;
    for (int i = 0; i < 120; ++i) {
        // The render thread's side: only while it holds the spare.
        while (!primer.reclaim()) std::this_thread::yield();
        ASSERT_TRUE(primer.held());
        const double tempo = 0.6 + 0.1 * (i % 8);
        spare.setTempo(tempo);
        spare.setTransposition(static_cast<float>(std::pow(2.0, (i % 5 - 2) / 12.0)), 0.1f);
        const int k = spare.inputLatency() + static_cast<int>(spare.outputLatency() * tempo);
        for (int j = 0; j < k; ++j) spare.inputLeft[static_cast<size_t>(j)] = spare.inputRight[static_cast<size_t>(j)] =
            0.3f * static_cast<float>(std::sin(2.0 * M_PI * 330.0 * j / kRate));
        primer.post(spare, k);
        ++posts;
        switch (rng() % 3) {
            case 0:
                primer.reclaim();  // withdrawn at once, or stopped while it runs
                break;
            case 1:
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                break;
            default: {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!primer.primed() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                ASSERT_TRUE(primer.primed());
                ++primedSeen;
                EXPECT_GT(primer.used(), 0);
                EXPECT_LE(primer.used(), k);
                // The primed stretcher plays at once: every frame, no underrun.
                const long long before = spare.underrunFrames();
                spare.process(static_cast<int>(480 * tempo), 480);
                EXPECT_EQ(spare.underrunFrames(), before);
                EXPECT_GT(std::fabs(spare.outputLeft[240]) + std::fabs(spare.outputLeft[100]), 0.0f);
                break;
            }
        }
    }
    while (!primer.reclaim()) std::this_thread::yield();
    running = false;
    primer.wake();
    worker.join();
    // Every post ended primed or dropped, never both and never lost.
    EXPECT_EQ(primer.jobsDone() + primer.jobsDropped(), posts);
    EXPECT_GE(primer.jobsDone(), primedSeen);
    EXPECT_EQ(primer.primedHere(), 0);
}

// A device that calls the engine from its own thread every millisecond.
class PacedBackend final : public qxtest::QuietBackend {
public:
    explicit PacedBackend(Engine& e) : engine_(e) {}
    ~PacedBackend() override { stopOutput(); }
    bool startOutput() override {
        if (!running_.exchange(true)) {
            thread_ = std::thread([this] {
                std::vector<float> out(2 * 480);
                while (running_.load()) {
                    engine_.outputBuffer(out.data(), 480, quavora::HostClock::now());
                    buffers.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        return true;
    }
    void stopOutput() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    std::atomic<int64_t> buffers{0};

private:
    Engine& engine_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

TEST(StretchWorker, DeviceRendersWhileTheApplicationDrivesRestartsAndStops) {
    qxtest::TempDir dir("sworker");
    writeCache(dir.file("a.qpcm"), 2, tone(220.0, 20 * kRate, 2));
    writeCache(dir.file("b.qpcm"), 1, tone(330.0, 20 * kRate, 1));
    auto engine = std::make_unique<qxtest::EngineHandle>(kRate);
    Engine& e = engine->engine;
    auto backend = std::make_unique<PacedBackend>(e);
    PacedBackend& device = *backend;
    e.useBackend(std::move(backend));
    const qx_handle h = engine->handle;
    ASSERT_EQ(qx_set_track(h, 0, dir.file("a.qpcm").c_str()), 1);
    qx_set_track_gain(h, 0, 0.5f);
    ASSERT_EQ(qx_start(h), 1);
    EXPECT_TRUE(e.stretchWorkerRunning());
    qx_set_tempo(h, 0.8);
    qx_play(h);

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // transport
        for (int i = 0; i < 120; ++i) {
            switch (i % 5) {
                case 0: qx_seek(h, (i % 7) * 1.5); break;
                case 1: qx_pause(h); break;
                default: qx_play(h); break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {  // tempo and transposition, in and out of stretched mode
        const double tempos[] = {0.8, 1.25, 1.0, 0.7, 1.0};
        const double semitones[] = {0.0, 2.0, 0.0, -3.0, 5.0, 0.0};
        for (int i = 0; i < 90; ++i) {
            qx_set_tempo(h, tempos[i % 5]);
            qx_set_semitones(h, semitones[i % 6]);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    threads.emplace_back([&] {  // tracks and gains
        for (int i = 0; i < 30; ++i) {
            EXPECT_EQ(qx_set_track(h, 1, i % 4 == 3 ? "" : dir.file(i % 2 ? "a.qpcm" : "b.qpcm").c_str()), 1);
            qx_set_track_gain(h, 1, 0.1f * (i % 5));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    threads.emplace_back([&] {  // the engine stopped and started under all of it
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            qx_stop(h);
            EXPECT_FALSE(e.stretchWorkerRunning());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(qx_start(h), 1);
        }
        done = true;
    });
    threads.emplace_back([&] {  // clock readers
        while (!done.load()) {
            EXPECT_GE(qx_position(h), 0.0);
            EXPECT_TRUE(std::isfinite(qx_song_at_capture(h, Engine::nowNanos())));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (auto& t : threads) t.join();

    // Settled at a stretched setting, the song plays and moves.
    qx_set_tempo(h, 0.8);
    qx_set_semitones(h, 2.0);
    qx_seek(h, 3.0);
    qx_play(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double p1 = qx_position(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double p2 = qx_position(h);
    qx_stop(h);
    EXPECT_FALSE(e.stretchWorkerRunning());
    EXPECT_GT(p2, p1) << "the song should move";
    EXPECT_GT(device.buffers.load(), 100);
    EXPECT_GT(e.mixer().primer().jobsDone(), 0) << "the worker primed none of the restarts";
    EXPECT_GE(p1, 3.0);
    // The device thread never restarted a stretcher itself.
    EXPECT_EQ(e.mixer().primer().primedHere(), 0);
    std::printf("%lld device buffers, %lld restarts primed by the worker, %lld dropped, %lld takeovers planned again\n",
                static_cast<long long>(device.buffers.load()), static_cast<long long>(e.mixer().primer().jobsDone()),
                static_cast<long long>(e.mixer().primer().jobsDropped()), static_cast<long long>(e.mixer().missedTakeovers()));
    engine.reset();  // destroyed through its handle: the device stops before anything is freed
}

// A worker that gets no time: each planned takeover misses and moves further
// ahead (the old settings play on), and after a miss at the longest lead the
// change applies at once and the tracks wait; once the worker runs, the
// primed stretcher takes over.
TEST(StretchWorker, StarvedWorkerDelaysAChangeButNeverLosesIt) {
    quavora::TrackMixer mixer(kRate);
    std::vector<float> out(2 * 480);
    quavora::SongFrame song(96000.0);
    quavora::OutputFrame output(0);
    mixer.beginCall(true, 480);  // a device waits, the worker should prime
    mixer.jumpTo(song, 1.0, 0.0);
    auto chunk = [&](int n) {
        mixer.render(out.data(), n, 1.0);
        song += n;
        output += n;
    };
    chunk(480);
    bool applied = false;
    int64_t frames = 0;
    while (!applied && frames < 10 * kRate) {
        const int n = std::min(480, mixer.framesBeforeTakeover(output));
        applied = mixer.retune(0.8, 2.0, {song, output, 1.0, true});
        if (!applied) {
            EXPECT_FALSE(mixer.stretching()) << "the old settings play on while the takeover is planned";
            chunk(n);
            frames += n;
        }
    }
    ASSERT_TRUE(applied);
    EXPECT_EQ(mixer.missedTakeovers(), 6) << "leads of 2048 to 65536 frames, each missed once";
    EXPECT_EQ(frames, 2048 + 4096 + 8192 + 16384 + 32768 + 65536);
    EXPECT_TRUE(mixer.stretching());
    EXPECT_TRUE(mixer.waiting()) << "the tracks wait for the stretcher";
    EXPECT_FALSE(mixer.primer().held()) << "the job stays posted for the worker";

    std::atomic<bool> running{true};
    std::thread worker([&] { mixer.workerLoop(running); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mixer.waiting() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mixer.poll();
    }
    running = false;
    mixer.wakeWorker();
    worker.join();
    EXPECT_FALSE(mixer.waiting());
    EXPECT_EQ(mixer.takeovers(), 1);
    EXPECT_FLOAT_EQ(mixer.stretcher().transposition(), static_cast<float>(std::pow(2.0, 2.0 / 12.0)));
    EXPECT_EQ(mixer.primer().primedHere(), 0);
}

// Gains that move every 2 ms (a fade, a slider dragged) while the worker
// primes: the song starts once the stretcher is primed, and a tempo change
// while it plays still takes over.
TEST(StretchWorker, GainRampNeitherHoldsTheSongNorKeepsAChangeFromTakingOver) {
    qxtest::TempDir dir("gain-ramp");
    auto engine = std::make_unique<Engine>(kRate);
    writeCache(dir.file("t.qpcm"), 2, tone(440.0, 20 * kRate, 2, 0.4));
    ASSERT_TRUE(engine->setTrack(0, dir.file("t.qpcm").c_str()));
    ASSERT_TRUE(startWithoutDevice(*engine));
    quavora::Transport& t = engine->transport();
    std::atomic<bool> ramping{true};
    std::thread ramp([&] {
        for (int i = 0; ramping.load(); ++i) {
            engine->mixer().setTrackGain(0, 0.5f + 0.4f * static_cast<float>(std::sin(0.05 * i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    t.setTempo(0.8);
    engine->play();
    const int64_t entries = t.clockCount();
    renderDevice(*engine, kRate, 480, std::chrono::microseconds(1000));
    int64_t playing = -1;
    for (int64_t n = entries; n < t.clockCount() && playing < 0; ++n)
        if (t.entry(n).playing) playing = n;
    EXPECT_GE(playing, 0) << "the song was held for the whole second";
    EXPECT_GT(t.songFrame().value(), 0.5 * 0.8 * kRate);
    const int64_t before = t.clockCount();
    t.setTempo(1.25);
    renderDevice(*engine, kRate, 480, std::chrono::microseconds(1000));
    bool changed = false;
    for (int64_t n = before; n < t.clockCount() && !changed; ++n)
        changed = t.entry(n).playing && t.entry(n).tempo == 1.25;
    EXPECT_TRUE(changed) << "the tempo change never took over";
    ramping = false;
    ramp.join();
    engine->stop();
}

}  // namespace
