// A careless or hostile caller through the plain functions: values far out of
// every range, numbers that are no numbers, chart entries at no time, a voice
// that goes wrong inside, and a track file that changes while it plays. The
// engine must keep rendering finite audio and answering finite positions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "api/qx.h"
#include "render/render_fixture.h"
#include "support/engine_handle.h"
#include "support/test_util.h"

using namespace qxrender;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Renders `frames` frames through qx_render in device-sized calls.
std::vector<float> render(qx_handle h, int64_t frames) {
    std::vector<float> out(static_cast<size_t>(2 * frames));
    for (int64_t done = 0; done < frames; done += 480) qx_render(h, out.data() + 2 * done, static_cast<int>(std::min<int64_t>(480, frames - done)));
    return out;
}

int64_t nonFinite(const std::vector<float>& x) {
    int64_t n = 0;
    for (float v : x) n += !std::isfinite(v);
    return n;
}

// Root mean square of the left channel between two song-aligned seconds of an offline render.
double rmsBetween(const std::vector<float>& stereo, double from, double to) {
    const auto left = channel(stereo, 0);
    return rms(left, static_cast<size_t>(from * kRate), static_cast<size_t>((to - from) * kRate));
}

class Hostile : public ::testing::Test {
protected:
    qxtest::TempDir dir{"hostile"};
    qxtest::EngineHandle engine{kRate};
    const qx_handle h = engine.handle;

    // A stereo tone as a cache file in slot 0 at gain 1.
    std::string loadTone(const std::string& name, double hz, double seconds) {
        const std::string path = dir.file(name);
        writeCache(path, 2, tone(hz, static_cast<int64_t>(seconds * kRate), 2));
        EXPECT_EQ(qx_set_track(h, 0, path.c_str()), 1);
        qx_set_track_gain(h, 0, 1.0f);
        return path;
    }
};

TEST_F(Hostile, TranspositionIsLimitedToTwoOctavesAndNoNumberIsRefused) {
    loadTone("t.qpcm", 220.0, 30.0);
    qx_play(h);
    struct Case {
        double asked, applied;
    };
    const Case cases[] = {{150, 24},    {250, 24},      {-300, -24},     {1e308, 24},      {24, 24},
                          {-24, -24},   {-23.5, -23.5}, {kNan, -23.5},   {kInf, -23.5},    {-kInf, -23.5},
                          {12, 12}};
    for (const Case& c : cases) {
        qx_set_semitones(h, c.asked);
        const auto out = render(h, 4800);
        EXPECT_EQ(engine->transport().semitones(), c.applied) << c.asked;
        EXPECT_EQ(nonFinite(out), 0) << c.asked;
    }
    // At the upper edge the tone really sounds two octaves up.
    qx_set_semitones(h, 1000);
    render(h, kRate / 2);
    const auto out = render(h, kRate / 2);
    EXPECT_NEAR(frequencyOf(channel(out, 0)), 880.0, 880.0 * 0.01);
}

TEST_F(Hostile, TempoIsLimitedToWhatThePipelineServes) {
    loadTone("t.qpcm", 220.0, 30.0);
    qx_play(h);
    struct Case {
        double asked, applied;
    };
    const Case cases[] = {{DBL_MAX, 4.0}, {1e5, 4.0}, {4.0, 4.0},  {1e-9, 0.25}, {0.25, 0.25}, {0.0, 0.25},
                          {-2.0, 0.25},   {kNan, 0.25}, {-kInf, 0.25}, {kInf, 0.25}, {1.5, 1.5}};
    for (const Case& c : cases) {
        qx_set_tempo(h, c.asked);
        const double before = engine->transport().songFrame().value();
        const auto out = render(h, 4800);
        EXPECT_EQ(engine->transport().tempo(), c.applied) << c.asked;
        EXPECT_NEAR(engine->transport().songFrame().value() - before, c.applied * 4800, 1e-6) << c.asked;
        EXPECT_EQ(nonFinite(out), 0) << c.asked;
        EXPECT_TRUE(std::isfinite(qx_position(h))) << c.asked;
    }
}

TEST(HostileCreate, SampleRatesTheEngineCannotServeGiveTheNullHandle) {
    for (int rate : {0, -1, 1, 7999, 192001, INT_MAX, INT_MIN}) EXPECT_EQ(qx_create(rate), 0) << rate;
    for (int rate : {8000, 44100, 192000}) {
        const qx_handle h = qx_create(rate);
        ASSERT_NE(h, 0) << rate;
        std::vector<float> out(2 * 480);
        qx_play(h);
        qx_render(h, out.data(), 480);
        EXPECT_TRUE(std::isfinite(qx_position(h))) << rate;
        qx_destroy(h);
    }
}

TEST_F(Hostile, WildPitchesAndGainsNeverPutNonFiniteSamplesOutOrPoisonTheMeter) {
    loadTone("t.qpcm", 220.0, 30.0);
    // Gains and volumes that are no numbers are refused; huge ones are limited.
    qx_set_track_gain(h, 0, std::numeric_limits<float>::infinity());
    EXPECT_EQ(engine->mixer().track(0).gain.load(), 1.0f);
    qx_set_track_gain(h, 0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(engine->mixer().track(0).gain.load(), 1.0f);
    qx_set_track_gain(h, 0, 1e30f);
    EXPECT_EQ(engine->mixer().track(0).gain.load(), 100.0f);
    qx_set_track_gain(h, 0, 0.2f);
    qx_set_voice_gain(h, 3, 0.5f);
    qx_set_voice_gain(h, 3, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(engine->voices().gain(3), 0.5f);
    qx_set_voice_gain(h, 3, 1e30f);
    EXPECT_EQ(engine->voices().gain(3), 100.0f);
    qx_set_piano(h, 1, std::numeric_limits<float>::infinity());
    qx_set_click(h, 1, -std::numeric_limits<float>::infinity());

    // An ordinary preview, then keys and pitches that are no piano notes.
    qx_preview_piano(h, 60, 2.0);
    render(h, 480);
    qx_preview_piano(h, 13000, 1.0);
    EXPECT_EQ(engine->instruments().pendingPreviewKey(), -1) << "an out-of-range key is not even posted";
    qx_preview_piano(h, -5, 1.0);
    qx_piano_key(h, 5000, 1);
    const double times[] = {0.2, 0.3, 0.4, 0.5};
    const double durations[] = {0.5, 0.5, 0.5, 0.5};
    const int pitches[] = {INT_MAX, INT_MIN, 60, 125};
    qx_set_notes(h, times, durations, pitches, 4);
    qx_set_semitones(h, 20000);  // limited to +24: 60 sounds as 84, 125 would be 149 and does not sound
    qx_play(h);
    const auto out = render(h, 2 * kRate);
    EXPECT_EQ(nonFinite(out), 0);
    EXPECT_GT(rmsBetween(out, 0.45, 0.6), 0.01) << "the ordinary notes still sound";
    EXPECT_EQ(engine->nonFiniteSamples(), 0) << "nothing produced a non-finite sample inside either";

    // The meter reads the output: finite values, not stuck at 0.
    std::vector<float> bins(1024, -1.0f);
    ASSERT_EQ(qx_spectrum(h, bins.data(), 1024), 1024);
    float top = 0.0f;
    for (float b : bins) {
        ASSERT_TRUE(std::isfinite(b));
        top = std::max(top, b);
    }
    EXPECT_GT(top, 0.3f);
}

TEST_F(Hostile, AVoiceGoneWrongLeavesAsSilenceAndTheNextBuffersSoundAgain) {
    // Nothing reachable from outside makes a voice produce NaN any more; this
    // drives one to do so from inside to show the last guard of the pipeline.
    qx_preview_piano(h, 60, 2.0);
    render(h, 480);
    {
        std::lock_guard<std::mutex> lock(engine->renderLock());
        engine->instruments().holdKey(100000);  // an infinite frequency: NaN samples
    }
    const auto bad = render(h, 960);
    EXPECT_EQ(nonFinite(bad), 0);
    EXPECT_GT(engine->nonFiniteSamples(), 0);
    const int64_t caught = engine->nonFiniteSamples();
    qx_preview_piano(h, 64, 1.0);
    const auto after = render(h, 9600);
    EXPECT_EQ(nonFinite(after), 0);
    EXPECT_GT(rms(channel(after, 0), 0, 9600), 0.01) << "the next note sounds";
    EXPECT_EQ(engine->nonFiniteSamples(), caught);
    std::vector<float> bins(1024);
    qx_spectrum(h, bins.data(), 1024);
    for (float b : bins) ASSERT_TRUE(std::isfinite(b));
    EXPECT_GT(*std::max_element(bins.begin(), bins.end()), 0.3f);
}

TEST_F(Hostile, NotesAndClicksAtNoFiniteTimeAreSkippedAndTheRestPlay) {
    const double times[] = {1.0, kNan, 2.0, 3.0, kInf};
    const double durations[] = {0.1, 0.1, kNan, 0.1, 0.1};
    const int pitches[] = {60, 62, 64, 65, 67};
    qx_set_notes(h, times, durations, pitches, 5);
    EXPECT_EQ(engine->instruments().noteTimes(), (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(engine->instruments().notePitches(), (std::vector<int>{60, 65}));
    const double tickTimes[] = {0.5, kNan, -kInf, 1.7};
    const int kinds[] = {0, 1, 1, 1};
    qx_set_ticks(h, tickTimes, kinds, 4);
    EXPECT_EQ(engine->instruments().tickTimes(), (std::vector<double>{0.5, 1.7}));
    qx_set_click(h, 1, 0.6f);
    qx_play(h);
    const auto out = render(h, static_cast<int64_t>(3.5 * kRate));
    EXPECT_GT(rmsBetween(out, 1.7, 1.76), 0.01) << "the click after the NaN";
    EXPECT_GT(rmsBetween(out, 3.0, 3.3), 0.01) << "the note after the NaN";
    EXPECT_LT(rmsBetween(out, 2.0, 2.3), 1e-4) << "the note of no length";
}

TEST_F(Hostile, DelaysThatAreNoNumberAreRefusedAndHugeOnesLimited) {
    struct Case {
        double asked, kept;
    };
    const Case cases[] = {{12.5, 12.5}, {kNan, 12.5}, {kInf, 12.5}, {1e300, 10000.0}, {-1e300, -10000.0}, {-kInf, -10000.0}};
    for (const Case& c : cases) {
        qx_set_output_delay(h, c.asked);
        EXPECT_EQ(engine->transport().outputDelayMs(), c.kept) << c.asked;
        qx_set_latency_offset(h, c.asked);
        EXPECT_EQ(engine->transport().latencyOffset().count(), static_cast<int64_t>(c.kept * 1e6)) << c.asked;
    }
    qx_set_output_delay(h, 1e300);
    qx_set_latency_offset(h, kNan);
    qx_play(h);
    render(h, kRate);
    // Offline: the rendered second minus ten seconds of delay is before the start.
    EXPECT_EQ(qx_position(h), 0.0);
    // As a device would: a buffer stamped as heard ten seconds from now.
    std::vector<float> out(2 * 480);
    engine->outputBuffer(out.data(), 480, quavora::HostClock::now() + std::chrono::seconds(10));
    // Times near now give positions near the rendered second; any 64-bit time
    // gives a finite one (a time centuries ahead extrapolates that far).
    const long long now = qx_now_nanos();
    for (long long t : {now, now - 1000000000LL, now + 1000000000LL}) {
        const double song = qx_song_at_capture(h, t);
        EXPECT_TRUE(song >= 0.0 && song < 3.0) << t << ": " << song;
    }
    for (long long t : {LLONG_MIN, LLONG_MIN + 1, LLONG_MAX, 0LL}) {
        const double song = qx_song_at_capture(h, t);
        EXPECT_TRUE(std::isfinite(song) && song >= 0.0) << t << ": " << song;
    }
    const double p = qx_position(h);
    EXPECT_TRUE(p >= 0.0 && p <= 1.1) << p;
}

TEST_F(Hostile, ATrackFileThatShrinksOrIsReplacedWhilePlayingKeepsPlaying) {
    const std::string path = loadTone("t.qpcm", 220.0, 10.0);
    qx_play(h);
    const auto before = render(h, kRate);
    ASSERT_GT(rms(channel(before, 0), 0, kRate), 0.1);
    // Cut to the header, then to nothing: the track plays what it had.
    ASSERT_EQ(::truncate(path.c_str(), 16), 0);
    const auto cut = render(h, kRate);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    const auto emptied = render(h, kRate);
    EXPECT_EQ(nonFinite(cut) + nonFinite(emptied), 0);
    EXPECT_NEAR(frequencyOf(channel(cut, 0)), 220.0, 1.0);
    EXPECT_NEAR(frequencyOf(channel(emptied, 0)), 220.0, 1.0);
    // Replaced by another file under the same name.
    writeCache(dir.file("other.qpcm"), 2, tone(440.0, 10 * kRate, 2));
    ASSERT_EQ(std::rename(dir.file("other.qpcm").c_str(), path.c_str()), 0);
    const auto replaced = render(h, kRate);
    EXPECT_NEAR(frequencyOf(channel(replaced, 0)), 220.0, 1.0);
    // Loading the shrunken file again plays it as it is now.
    writeCache(path, 2, tone(440.0, kRate / 2, 2));
    ASSERT_EQ(::truncate(path.c_str(), 16 + 4 * 1000), 0);
    ASSERT_EQ(qx_set_track(h, 0, path.c_str()), 1);
    EXPECT_EQ(engine->mixer().track(0).frames, 1000);
    render(h, kRate);
}

}  // namespace
