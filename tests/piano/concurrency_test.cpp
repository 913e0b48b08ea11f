// Replacing the chart, the click track and the piano bank while another thread
// renders (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>

#include "engine/engine.h"
#include "support/test_util.h"

namespace {

// Fails if the chart, click track or piano bank is swapped unsafely while another thread renders,
// or if a failed load disturbs the bank.
TEST(PianoConcurrency, SettersAndLoadPianoWhileRendering) {
    qxtest::TempDir dir("piano-mt");
    // One recording is copied under two note names, so each successful load finds 2 files (A3 =
    // 57, C4 = 60).
    ASSERT_EQ(qxtest::run("sox -n -r 48000 -c 1 -b 16 '" + dir.file("c.wav") + "' synth 1 pluck 261.626 && lame --quiet '" +
                          dir.file("c.wav") + "' '" + dir.file("C4.mp3") + "' && cp '" + dir.file("C4.mp3") + "' '" +
                          dir.file("A3.mp3") + "'"),
              0);

    quavora::Engine e(48000);
    e.instruments().setClick(true, 0.6f);
    e.play();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> calls{0};
    // Written only by the render thread; the main thread reads it after join(), which orders the
    // access.
    float loudest = 0.0f;
    // The render thread, as the output device runs it.
    std::thread render([&] {
        std::vector<float> out(2 * 512);
        while (!stop.load()) {
            e.render(out.data(), 512);
            for (float v : out) loudest = std::max(loudest, std::fabs(v));
            ++calls;
        }
    });

    // Rounds 0, 5, 10 and 15 reload the bank; rounds 2, 7, 12 and 17 try a missing folder, which
    // loads nothing and keeps the current bank.
    for (int round = 0; round < 20; ++round) {
        std::vector<double> times, durations;
        std::vector<int> pitches, kinds;
        for (int i = 0; i < 200; ++i) {
            times.push_back(0.002 * i);
            durations.push_back(0.3);
            pitches.push_back(48 + (i + round) % 24);
            kinds.push_back(i % 4);
        }
        e.setNotes(times, durations, pitches);
        e.setTicks(times, kinds);
        if (round % 4 == 3) e.transport().seek(0.0);
        if (round % 5 == 0) {
            EXPECT_EQ(e.loadPiano(dir.path().c_str()), 2);
        }
        if (round % 5 == 2) {
            EXPECT_EQ(e.loadPiano((dir.path() + "/none").c_str()), 0);
        }
        e.instruments().pianoKey(60 + round % 12, round % 2 == 0);
        e.instruments().previewPiano(64, 0.2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (calls.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    render.join();
    EXPECT_GT(loudest, 0.05f) << "the render thread played the chart";
    // The last load, in round 15, succeeded; the failed one in round 17 left its bank in place.
    EXPECT_EQ(e.instruments().pianoBank().notes, (std::vector<int>{57, 60}));
}

}  // namespace
