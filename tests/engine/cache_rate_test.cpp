// A track's cache file plays only at the rate it was decoded at: a cache at
// another rate than the engine's would play fast or slow and off pitch, so
// qx_set_track refuses it and the slot keeps what it had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/qx.h"
#include "render/render_fixture.h"
#include "support/engine_handle.h"
#include "support/test_util.h"

using namespace qxrender;

TEST(CacheRate, OnlyTheEnginesRateIsAccepted) {
    qxtest::TempDir dir("cache-rate");
    struct Case {
        int engineRate;
        int cacheRate;
        int accepted;
    };
    const Case cases[] = {{48000, 48000, 1}, {48000, 44100, 0}, {44100, 48000, 0},
                          {44100, 44100, 1}, {48000, 0, 0},     {48000, 96000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cacheRate) + " Hz cache on a " + std::to_string(c.engineRate) + " Hz engine");
        qxtest::EngineHandle engine{c.engineRate};
        const std::string path = dir.file("t.qpcm");
        writeCache(path, 2, tone(440.0, c.engineRate / 2, 2), -1, "QPCM", c.cacheRate);
        EXPECT_EQ(qx_set_track(engine.handle, 0, path.c_str()), c.accepted);
    }
}

// The case as users meet it: a 44.1 kHz song decoded at its own rate is
// refused by a 48 kHz engine, which keeps playing the track it had; decoded
// at the engine's rate it is taken.
TEST(CacheRate, DecodedAtItsOwnRateIsRefusedAndTheOldTrackStays) {
    qxtest::TempDir dir("cache-rate-decode");
    const std::string song = dir.file("song.wav");
    ASSERT_TRUE(qxtest::sh("sox -r 44100 -n -c 2 -b 16 " + qxtest::quote(song) + " synth 1 sine 440"));
    const std::string own = dir.file("own.qpcm");
    const std::string fitting = dir.file("fitting.qpcm");
    ASSERT_EQ(qx_decode(song.c_str(), own.c_str(), 0), 0);
    ASSERT_EQ(qx_decode(song.c_str(), fitting.c_str(), kRate), 0);

    qxtest::EngineHandle engine{kRate};
    const qx_handle h = engine.handle;
    const std::string old = dir.file("old.qpcm");
    writeCache(old, 2, tone(1000.0, 2 * kRate, 2));
    ASSERT_EQ(qx_set_track(h, 0, old.c_str()), 1);
    qx_set_track_gain(h, 0, 1.0f);
    EXPECT_EQ(qx_set_track(h, 0, own.c_str()), 0);
    qx_play(h);
    std::vector<float> out(2 * kRate / 2);
    for (size_t done = 0; done < out.size(); done += 2 * 480) qx_render(h, out.data() + done, 480);
    EXPECT_NEAR(frequencyOf(channel(out, 0)), 1000.0, 5.0);  // still the old track
    EXPECT_EQ(qx_set_track(h, 0, fitting.c_str()), 1);
}
