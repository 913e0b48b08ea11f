// Chart notes and metronome clicks scheduled chunk by chunk, measured in the
// instrument bus the render pipeline mixes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "instrument_rig.h"

using qxtest::firstSound;
using qxtest::InstrumentRig;
using qxtest::lastSound;
using qxtest::peak;

namespace {

// A synthesised note sounds from the frame after its start (its envelope is 0
// at position 0), so the first non-zero sample is start + 1.
TEST(NoteEvents, NoteStartsAtItsFrameInsideTheChunk) {
    struct Case {
        double time;
        long firstSample;
    } cases[] = {
        {10.0, 1},                       // exactly at the chunk start
        {10.03125, 1501},                // frame 1500 of the chunk from 10.0 s
        {10.0427, 2048 + 2},             // after the window's end (10.042666 s): frame 1 of the next chunk
        {10.0 + 2048.0 / 48000.0, 2049}, // exactly at the window's end: next chunk, frame 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        InstrumentRig rig;
        rig.song = 10.0;
        rig.engine.setNotes({c.time}, {0.5}, {60});
        rig.play();
        rig.play();
        EXPECT_EQ(firstSound(rig.out), c.firstSample);
    }
}

TEST(NoteEvents, EventsBeforeTheWindowAreSkippedAndSameTimeEventsBothStart) {
    InstrumentRig rig;
    rig.song = 5.0;
    rig.engine.setNotes({4.9, 5.01, 5.01}, {0.5, 0.5, 0.5}, {60, 60, 67});
    rig.play();
    int active = 0;
    for (auto& v : rig.engine.instruments().pianoVoices()) active += v.active;
    EXPECT_EQ(active, 2) << "the note before the window must not sound; the two at 5.01 s both do";
    EXPECT_EQ(rig.engine.instruments().noteCursor(), 3);
    // 0.01 s into the chunk; the truncated frame may fall one earlier.
    EXPECT_NEAR(firstSound(rig.out), 481, 1);
}

TEST(NoteEvents, TempoScalesDurationsAndStartFrames) {
    struct Case {
        double tempo;
        long start;  // frame of the note at song time 0.5 s
        long end;    // frame at which the 1.0 s note has stopped
    } cases[] = {
        {1.0, 24000, 24000 + 62400},  // 1.0 s: release from 0.95 s, silent from 1.3 s
        {2.0, 12000, 12000 + 38400},  // 0.5 s of real time: release from 0.45 s, silent from 0.8 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tempo);
        InstrumentRig rig;
        rig.tempo = c.tempo;
        rig.engine.setNotes({0.5}, {1.0}, {60});
        rig.playFrames(c.end + 4800);
        EXPECT_NEAR(firstSound(rig.out), c.start + 1, 1);
        const long last = lastSound(rig.out);
        EXPECT_LT(last, c.end);
        EXPECT_GT(last, c.end - 50) << "the release tail lasts until the voice's end";
    }
}

TEST(NoteEvents, TranspositionMovesTheGuideMelody) {
    struct Case {
        double semitones;
        double hz;
    } cases[] = {{0.0, 261.626}, {2.0, 293.665}, {-12.0, 130.813}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.semitones);
        InstrumentRig rig;
        rig.semitones = c.semitones;
        rig.engine.setNotes({0.0}, {2.0}, {60});
        rig.playFrames(48000);
        EXPECT_NEAR(qxtest::fundamental(rig.out, 9600, 16384, 48000, 100, 400), c.hz, 0.3);
    }
}

TEST(NoteEvents, PianoTurnedOnMidSongPlaysOnlyLaterNotes) {
    InstrumentRig rig;
    std::vector<double> times, durations;
    std::vector<int> pitches;
    for (int i = 0; i < 30; ++i) {
        times.push_back(0.1 * i);
        durations.push_back(0.05);
        pitches.push_back(60 + i % 12);
    }
    rig.engine.setNotes(times, durations, pitches);
    rig.engine.instruments().setPiano(false, 0.9f);
    for (int i = 0; i < 46; ++i) rig.play();  // up to 1.9627 s: 20 notes passed
    EXPECT_EQ(firstSound(rig.out), -1);
    EXPECT_EQ(rig.engine.instruments().noteCursor(), 20);
    rig.engine.instruments().setPiano(true, 0.9f);
    rig.play();
    const long first = firstSound(rig.out);
    EXPECT_NEAR(first, 96001, 1) << "the first note heard is the one at 2.0 s";
}

TEST(NoteEvents, DisabledClickAndChartClearedByEmptyLists) {
    InstrumentRig rig;
    rig.engine.setTicks({0.01, 0.02}, {0, 1});  // click is off by default
    rig.engine.setNotes({0.01}, {0.5}, {60});
    rig.engine.setNotes({}, {}, {});
    rig.play();
    EXPECT_EQ(firstSound(rig.out), -1);
    EXPECT_EQ(rig.engine.instruments().tickCursor(), 2);
}

// Level, pitch and length of each click kind at the default click volume 0.6.
TEST(Clicks, KindsSoundAsTheirRow) {
    struct Case {
        int kind;
        double hz;
        double level;
        double decay;
    } cases[] = {{0, 1600, 0.5, 0.05}, {1, 1000, 0.3, 0.05}, {2, 750, 0.18, 0.035}, {7, 1000, 0.3, 0.05},
                 {-3, 1000, 0.3, 0.05}};
    std::vector<float> beat;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        InstrumentRig rig;
        rig.engine.instruments().setClick(true, 0.6f);
        rig.engine.setTicks({0.0}, {c.kind});
        rig.playFrames(4800);
        EXPECT_NEAR(peak(rig.out, 0, rig.out.size()), 0.6 * c.level, 1e-6);
        EXPECT_NEAR(qxtest::squareFrequency(rig.out, 0, static_cast<size_t>(c.decay * 48000 * 0.8), 48000), c.hz,
                    c.hz * 0.01);
        EXPECT_LE(lastSound(rig.out), static_cast<long>(c.decay * 48000) + 1) << "silent after its decay";
        for (auto& v : rig.engine.instruments().clickVoices()) EXPECT_FALSE(v.active) << "a click ends at 0.08 s";
        if (c.kind == 1) beat = rig.out;
        if (c.kind == 7 || c.kind == -3) {
            EXPECT_EQ(rig.out, beat) << "any other kind is an ordinary beat";
        }
    }
}

TEST(Clicks, FifthClickReplacesTheOldest) {
    // Five clicks 1 ms apart; the accent starts first and is the one replaced.
    InstrumentRig five, four;
    five.engine.instruments().setClick(true, 0.6f);
    four.engine.instruments().setClick(true, 0.6f);
    five.engine.setTicks({0.0, 0.001, 0.002, 0.003, 0.004}, {0, 1, 1, 1, 1});
    four.engine.setTicks({0.001, 0.002, 0.003, 0.004}, {1, 1, 1, 1});
    // Chunks of 1 ms: each click has started before the next one comes.
    for (int i = 0; i < 40; ++i) {
        five.play(48);
        four.play(48);
    }
    ASSERT_EQ(five.out.size(), four.out.size());
    float accent = 0.0f;  // what the accent adds before the fifth click replaces it
    for (size_t i = 0; i < 190; ++i) accent = std::max(accent, std::fabs(five.out[i] - four.out[i]));
    EXPECT_NEAR(accent, 0.6 * 0.5, 0.01);
    for (size_t i = 200; i < five.out.size(); ++i) ASSERT_NEAR(five.out[i], four.out[i], 1e-6) << i;
    EXPECT_NEAR(five.engine.instruments().clickVoices()[0].phaseStep, 1000.0 / 48000, 1e-12);
}

TEST(Clicks, VolumeScalesAndTransportJumpStopsClicks) {
    InstrumentRig rig;
    rig.engine.instruments().setClick(true, 1.0f);
    rig.engine.setTicks({0.0}, {0});
    rig.play(480);
    EXPECT_NEAR(peak(rig.out, 0, rig.out.size()), 0.5, 1e-6);
    rig.engine.instruments().release();
    const size_t jump = rig.out.size();
    rig.idle(480);
    EXPECT_EQ(firstSound(rig.out, jump), -1) << "a transport jump stops every click at once";
}

TEST(NoteEvents, PlainSettersCopyAndRejectMissingArrays) {
    qx_handle h = qx_create(48000);
    auto* e = quavora::liveEngine(h);
    const double times[] = {1.0, 2.0}, durations[] = {0.5, 0.25};
    const int pitches[] = {60, 62}, kinds[] = {0, 2};
    qx_set_notes(h, times, durations, pitches, 2);
    qx_set_ticks(h, times, kinds, 2);
    EXPECT_EQ(e->instruments().noteTimes(), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(e->instruments().noteDurations(), (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(e->instruments().notePitches(), (std::vector<int>{60, 62}));
    EXPECT_EQ(e->instruments().tickKinds(), (std::vector<int>{0, 2}));
    // A played chunk re-positions the cursors.
    qx_play(h);
    float frame[2];
    qx_render(h, frame, 1);
    ASSERT_FALSE(e->cursorsDirty());

    qx_set_notes(h, times, nullptr, pitches, 2);  // a missing array changes nothing
    qx_set_ticks(h, nullptr, kinds, 1);
    EXPECT_EQ(e->instruments().noteTimes().size(), 2u);
    EXPECT_EQ(e->instruments().tickTimes().size(), 2u);
    EXPECT_FALSE(e->cursorsDirty());

    qx_set_notes(h, nullptr, nullptr, nullptr, 0);  // count 0 clears
    qx_set_ticks(h, times, kinds, -4);              // a negative count clears too
    EXPECT_TRUE(e->instruments().noteTimes().empty() && e->instruments().noteDurations().empty() && e->instruments().notePitches().empty());
    EXPECT_TRUE(e->instruments().tickTimes().empty() && e->instruments().tickKinds().empty());
    EXPECT_TRUE(e->cursorsDirty());

    qx_set_notes(0, times, durations, pitches, 2);  // null handle: nothing
    qx_set_ticks(0, times, kinds, 2);
    qx_destroy(h);
}

}  // namespace
