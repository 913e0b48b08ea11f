// Replacing the chart, the click track and the piano bank while another thread
// renders (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "support/test_util.h"

namespace {

TEST(PianoConcurrency, SettersAndLoadPianoWhileRendering) {
    qxtest::TempDir dir("piano-mt");
    ASSERT_EQ(qxtest::run("sox -n -r 48000 -c 1 -b 16 '" + dir.file("c.wav") + "' synth 1 pluck 261.626 && lame --quiet '" +
                          dir.file("c.wav") + "' '" + dir.file("C4.mp3") + "' && cp '" + dir.file("C4.mp3") + "' '" +
                          dir.file("A3.mp3") + "'"),
              0);

    quavora::Engine e(48000);
    e.clickEnabled = true;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> chunks{0};
    float loudest = 0.0f;
    // The render thread: what a render call does with the instruments, under the render lock.
    std::thread render([&] {
        double song = 0.0;
        const double r = 1.0 / 48000;
        while (!stop.load()) {
            std::lock_guard<std::mutex> lock(e.renderMutex);
            if (e.cursorsDirty) {
                e.noteCursor = e.tickCursor = 0;
                song = 0.0;
                e.cursorsDirty = false;
            }
            std::fill(e.instrumentBus.begin(), e.instrumentBus.end(), 0.0f);
            e.triggerEvents(song, song + r * 512, r);
            e.renderInstruments(512);
            for (int i = 0; i < 512; ++i) loudest = std::max(loudest, std::fabs(e.instrumentBus[i]));
            song += r * 512;
            ++chunks;
        }
    });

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
        if (round % 5 == 0) EXPECT_EQ(e.loadPiano(dir.path().c_str()), 2);
        if (round % 5 == 2) EXPECT_EQ(e.loadPiano((dir.path() + "/none").c_str()), 0);
        e.pianoKey(60 + round % 12, round % 2 == 0);
        e.previewPiano(64, 0.2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (chunks.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    render.join();
    EXPECT_GT(loudest, 0.05f) << "the render thread played the chart";
    EXPECT_EQ(e.pianoBank.notes, (std::vector<int>{57, 60}));
}

}  // namespace
