// The render thread allocates and frees nothing: direct and stretched mode,
// commands, tempo and transposition changes, song end.
#include <gtest/gtest.h>

#include <memory>

#include "render_fixture.h"
#include "support/alloc_counter.h"
#include "support/test_util.h"

using quavora::Engine;
using namespace qxrender;

namespace {

class RenderAllocation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(qxtest::allocationHooksAvailable());
        writeCache(dir.file("a.qpcm"), 2, tone(220.0, 20 * kRate, 2));
        writeCache(dir.file("b.qpcm"), 1, tone(330.0, 20 * kRate, 1));
        ASSERT_TRUE(e.setTrack(0, dir.file("a.qpcm").c_str()));
        ASSERT_TRUE(e.setTrack(1, dir.file("b.qpcm").c_str()));
        e.mixer().setTrackGain(0, 0.6f);
        e.mixer().setTrackGain(1, 0.4f);
        e.transport().setDuration(19.0);
    }
    // As the output device does: each buffer stamped, then rendered.
    void render(int frames, int times) {
        for (int i = 0; i < times; ++i) e.outputBuffer(out.data(), frames, quavora::HostClock::now());
    }

    qxtest::TempDir dir{"alloc"};
    std::unique_ptr<Engine> engine = std::make_unique<Engine>(kRate);
    Engine& e = *engine;
    std::vector<float> out = std::vector<float>(2 * 5000);
};

TEST_F(RenderAllocation, DirectModeAndSteadyStretchingAllocateNothing) {
    int64_t allocations = 0, frees = 0;
    {
        qxtest::AllocationScope scope;
        e.play();
        render(480, 50);  // direct
        render(5000, 3);  // several chunks per call
        e.transport().seek(3.0);
        render(481, 10);
        e.transport().pause();
        render(480, 5);
        e.play();
        render(480, 5);
        allocations = scope.allocations();
        frees = scope.frees();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);

    // Stretched: steady playing and tempo changes that keep the stretcher
    // running, then the way back to direct mode and the song end.
    e.transport().setTempo(0.8);
    e.transport().setSemitones(2.0);
    render(480, 10);
    {
        qxtest::AllocationScope scope;
        const double settings[][2] = {{0.8, 2.0}, {1.25, 2.0}, {1.5, 2.0}, {0.5, 2.0}, {2.0, 2.0}, {1.0, 2.0}, {0.8, 2.0}};
        for (const auto& t : settings) {
            e.transport().setTempo(t[0]);
            e.transport().setSemitones(t[1]);
            render(480, 40);
            render(1024, 10);
        }
        e.transport().setTempo(1.0);
        e.transport().setSemitones(0.0);
        render(480, 20);
        e.transport().seek(18.99);
        render(2048, 2);
        allocations = scope.allocations();
        frees = scope.frees();
    }
    EXPECT_TRUE(e.transport().consumeEnded());
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    EXPECT_EQ(e.mixer().underrunFrames(), 0);
}

// While a device plays, the stretch worker restarts the stretchers: entering
// stretched mode, new transpositions, seeks, pause and play, with the takeovers
// and the waits for a primed stretcher, allocate and free nothing on the
// render thread, and the render thread primes no stretcher itself.
TEST_F(RenderAllocation, RestartsAndTranspositionsWithTheWorkerAllocateNothing) {
    ASSERT_TRUE(startWithoutDevice(e));
    e.play();
    render(480, 5);
    const int64_t jobsBefore = e.mixer().primer().jobsDone();
    const int64_t hereBefore = e.mixer().primer().primedHere();
    int restarts = 0;
    int64_t allocations = 0, frees = 0;
    {
        qxtest::AllocationScope scope;
        const double settings[][3] = {{0.8, 0.0, 2.0}, {1.25, -3.0, 5.0}, {0.8, 2.0, -1.0}, {1.0, 12.0, 7.0}};
        for (const auto& t : settings) {
            e.transport().setTempo(1.0);
            e.transport().setSemitones(0.0);
            settle(e, out.data());
            e.transport().setTempo(t[0]);  // entering stretched mode while playing
            e.transport().setSemitones(t[1]);
            settle(e, out.data());
            e.transport().setSemitones(t[2]);  // a new transposition while stretched
            settle(e, out.data());
            e.transport().seek(6.0);
            settle(e, out.data());
            e.transport().pause();
            render(480, 2);
            e.play();
            settle(e, out.data());
            e.transport().seek(2.0);  // a seek while paused, then play
            e.transport().pause();
            settle(e, out.data());
            e.play();
            settle(e, out.data());
            // Play after a pause starts at the paused position with the
            // stretcher primed at the pause: four restarts a round.
            restarts += 4;
        }
        allocations = scope.allocations();
        frees = scope.frees();
    }
    const int64_t jobs = e.mixer().primer().jobsDone() - jobsBefore;
    std::printf("%d restarts: %lld primed by the worker, %lld takeovers planned again, %lld allocations, %lld frees\n", restarts,
                static_cast<long long>(jobs), static_cast<long long>(e.mixer().missedTakeovers()),
                static_cast<long long>(allocations), static_cast<long long>(frees));
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    EXPECT_GE(jobs, restarts) << "every restart should have been primed by the worker";
    EXPECT_EQ(e.mixer().primer().primedHere(), hereBefore) << "the render thread primed a stretcher itself";
    EXPECT_TRUE(e.mixer().stretching());
    EXPECT_EQ(e.mixer().underrunFrames(), 0);
    e.stop();
}

}  // namespace
