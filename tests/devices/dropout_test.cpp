// No dropouts on a busy machine: a steady tone through the stretcher (tempo
// 0.8) plays for 30 s on a private sound server at real-time priority while
// two processes at normal priority keep both cores busy. The engine's own
// count must stay at 0, and the server's monitor, recorded by parec into a
// large buffer of its own, must hold the tone without a hole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/dropout_run.h"
#include "support/pipewire_server.h"
#include "support/pulse_server.h"
#include "support/test_util.h"

namespace {

constexpr int kRate = 48000;

void playUnderLoad(const std::string& serverName, double leastBufferMs, const std::string& pipeWireDir = "") {
    qxtest::DropoutOptions options;
    // PipeWire's own misses: cycles of its graph in which its clients did not run in time.
    options.pipeWireDir = pipeWireDir;
    // The machine's own stalls, to tell a hole they cause from the engine's.
    options.watchWakeups = true;
    const qxtest::DropoutResult r = qxtest::runDropouts(options);
    ASSERT_TRUE(r.ok) << r.error;
    std::printf("%s: dropouts %.0f, late calls %.0f, render load median %.3f max %.3f, output buffer %.1f ms; "
                "monitor: %.2f s of tone, %d holes (longest %.1f ms)\n",
                serverName.c_str(), r.stats[0], r.stats[1], r.stats[2], r.stats[3], r.stats[4], r.holes.toneSeconds,
                r.holes.count, r.holes.longestMs);
    std::printf("%s: the machine: %s\n", serverName.c_str(), qxtest::describeMachine(r.wakeups).c_str());
    if (!pipeWireDir.empty()) {
        std::printf("%s: the server's graph: %d of %d cycles in which a client's node did not run in time\n",
                    serverName.c_str(), r.graph.missed, r.graph.count);
    }
    for (const std::string& line : qxtest::describeHoles(r)) std::printf("%s: %s\n", serverName.c_str(), line.c_str());
    ASSERT_EQ(r.values, 5);
    EXPECT_EQ(r.stats[0], 0.0) << "dropouts counted by the engine";
    EXPECT_EQ(r.holes.count, 0) << "holes heard in the monitor recording";
    // The recording holds the whole playback (else a hole could hide in what is missing).
    EXPECT_GT(r.holes.toneSeconds, options.seconds - 3.0);
    // The buffer the server runs the stream with, as the engine reports it.
    EXPECT_GE(r.stats[4], leastBufferMs);
    EXPECT_LE(r.stats[4], 100.0);
    EXPECT_GT(r.stats[3], 0.0);
}

TEST(Dropouts, HoleFinderSeesAHoleOfOneRenderRequest) {
    // The verdict's own instrument: a 2.5 ms hole in a recorded tone is found,
    // a clean tone has none.
    std::vector<float> x(kRate);
    for (int i = 0; i < kRate; ++i) x[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * i / kRate);
    EXPECT_EQ(qxtest::findHoles(x, kRate).count, 0);
    std::fill(x.begin() + 20000, x.begin() + 20120, 0.0f);
    const qxtest::Holes h = qxtest::findHoles(x, kRate);
    EXPECT_EQ(h.count, 1);
    EXPECT_NEAR(h.longestMs, 2.5, 0.1);
}

TEST(Dropouts, GraphCountSeesCyclesAClientMissed) {
    // Lines as pw-profiler writes them: a cycle with no follower yet, one in
    // which both followers finished (3), and one in which a follower was
    // triggered (1) or awake (2) but not finished.
    qxtest::TempDir dir("graph");
    const std::string log = dir.file("graph.log");
    std::FILE* f = std::fopen(log.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("42650\t97\t0\t42666\t \t \t \t \t \t \t \t \t\n", f);
    std::fputs("10666\t80\t0\t10666\t43\t1\t25\t50\t24\t25\t3\t0\t53\t8\t51\t92\t43\t41\t3\t0\t \t\n", f);
    std::fputs("14932\t14932\t0\t10666\t43\t25005\t25003\t69\t0\t0\t1\t0\t53\t11\t11\t0\t0\t0\t3\t0\t\n", f);
    std::fputs("2967\t63\t0\t10666\t43\t0\t56\t32\t0\t0\t3\t0\t53\t2\t34\t45\t32\t11\t2\t0\t\n", f);
    std::fclose(f);
    const qxtest::GraphCycles cycles = qxtest::countGraphCycles(log);
    EXPECT_EQ(cycles.count, 3);
    EXPECT_EQ(cycles.missed, 2);
}

TEST(Dropouts, NoneOnPulseAudioUnderLoad) {
    qxtest::PulseServer pulse(20.0, true);
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    playUnderLoad("PulseAudio", 20.0);
}

TEST(Dropouts, NoneOnPipeWireUnderLoad) {
    qxtest::PipeWireServer pipewire;
    ASSERT_TRUE(pipewire.ok()) << pipewire.error();
    // Its server keeps a longer queue for the longer requests asked of it.
    playUnderLoad("PipeWire", 50.0, pipewire.dir());
}

}  // namespace
