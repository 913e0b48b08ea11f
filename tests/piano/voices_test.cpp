// Piano voices: the synthesised tone's envelope, the sampled voice with its
// release and recording choice, held keys, voice stealing, transport jumps,
// and a render thread that allocates nothing with every voice busy.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "instrument_rig.h"
#include "support/alloc_counter.h"

using qxtest::firstSound;
using qxtest::InstrumentRig;
using qxtest::lastSound;
using qxtest::peak;

namespace {

// A bank of constant recordings: the bus then shows the voice's envelope
// exactly (0.9 × level / 32768 × envelope).
void constantBank(quavora::Engine& e, std::vector<int> notes, std::vector<int16_t> levels, size_t length) {
    quavora::PianoBank bank;
    for (int16_t level : levels) bank.samples.emplace_back(length, level);
    bank.notes = std::move(notes);
    e.instruments().swapBank(bank);
}

TEST(SynthPiano, ShortNoteSoundsAsMinimumLengthThenReleases) {
    // A 0.1 s note counts as 0.15 s: release from 0.1 s (40 ms), silent from 0.45 s.
    InstrumentRig shortNote, longNote;
    shortNote.engine.setNotes({0.0}, {0.1}, {69});
    longNote.engine.setNotes({0.0}, {2.0}, {69});
    shortNote.playFrames(48000);
    longNote.playFrames(48000);
    for (size_t i = 0; i <= 4800; ++i) ASSERT_EQ(shortNote.out[i], longNote.out[i]) << i;
    // Sustain level: 0.25 × 0.9 × the wave's peak; the release follows exp(-25 t).
    const float sustain = peak(longNote.out, 7200, 9600);
    EXPECT_NEAR(peak(shortNote.out, 4800, 4900), sustain * 2.0 * std::pow(2.0, -7.142857 * (0.1 - 0.01)), 0.01);
    EXPECT_NEAR(peak(shortNote.out, 9600, 9700) / sustain, std::exp(-25.0 * 0.1), 0.01);
    EXPECT_GT(lastSound(shortNote.out), 21500);
    EXPECT_LT(lastSound(shortNote.out), 21600) << "silent from 0.45 s";
    for (auto& v : shortNote.engine.instruments().pianoVoices()) EXPECT_FALSE(v.active);
    // Attack: 10 ms to 0.5, then the fall to the sustain of 0.25 by 0.15 s.
    EXPECT_NEAR(peak(longNote.out, 400, 600) / sustain, 2.0, 0.05);
    EXPECT_NEAR(qxtest::fundamental(longNote.out, 9600, 16384, 48000, 200, 800), 440.0, 0.5);
}

TEST(SampledPiano, ChartNoteReleasesFrom012Seconds) {
    InstrumentRig rig;
    constantBank(rig.engine, {60}, {16384}, 48000 * 5);
    rig.engine.setNotes({0.0}, {0.05}, {60});
    rig.playFrames(48000);
    const float level = 0.9f * 0.5f;
    EXPECT_FLOAT_EQ(rig.out[100], level);
    EXPECT_FLOAT_EQ(rig.out[5760], level) << "no release before 0.12 s";
    EXPECT_NEAR(rig.out[5760 + 3360], level * std::exp(-1.0), 1e-5) << "70 ms release time constant";
    EXPECT_NEAR(rig.out[5760 + 6720], level * std::exp(-2.0), 1e-5);
    // The voice stops once the release falls below 1e-4.
    EXPECT_NEAR(lastSound(rig.out), 5760 + 3360 * std::log(1e4), 2);
    EXPECT_FALSE(rig.engine.instruments().sampleVoices()[0].active);
}

TEST(SampledPiano, NearestRecordingAndPitchRatio) {
    struct Case {
        double pitch;
        float level;       // which recording plays: C4 at 1/4 scale, A4 at 1/2
        double step;
    } cases[] = {
        {64.0, 0.25f, std::pow(2.0, 4.0 / 12)},   // 4 from C4, 5 from A4
        {64.5, 0.25f, std::pow(2.0, 4.5 / 12)},   // a tie: the earlier recording
        {65.0, 0.5f, std::pow(2.0, -4.0 / 12)},
        {20.0, 0.25f, std::pow(2.0, -40.0 / 12)}, // far below: the lowest recording
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch);
        InstrumentRig rig;
        const size_t length = 24000;
        constantBank(rig.engine, {60, 69}, {8192, 16384}, length);
        rig.engine.instruments().startPiano(c.pitch, 10.0, 0);
        const double frames = (length - 1) / c.step;
        rig.idleFrames(static_cast<long>(frames) + 4800);
        EXPECT_FLOAT_EQ(rig.out[10], 0.9f * c.level);
        // The recording runs out after (length − 1) / step frames; its last 0.1 s fade out
        // linearly, so 50 ms before the end the level is halved.
        EXPECT_NEAR(lastSound(rig.out), frames, 2);
        EXPECT_NEAR(rig.out[static_cast<size_t>(frames - 2400)], 0.9f * c.level * 0.5f, 0.01);
    }
}

TEST(SampledPiano, SeventeenthNoteStealsTheOldest) {
    InstrumentRig rig;
    constantBank(rig.engine, {60}, {1000}, 48000);
    for (int i = 0; i < 16; ++i) {
        rig.engine.instruments().startPiano(60 + i, 1.0, 0);
        rig.idle(64);
    }
    rig.engine.instruments().startPiano(48, 1.0, 0);
    EXPECT_NEAR(rig.engine.instruments().sampleVoices()[0].step, 0.5, 1e-12) << "slot of the first note";
    EXPECT_EQ(rig.engine.instruments().sampleVoices()[0].position, 0);
    for (int i = 1; i < 16; ++i) EXPECT_NEAR(rig.engine.instruments().sampleVoices()[i].step, std::pow(2.0, i / 12.0), 1e-12);
    // The stolen note stops without a release: the bus holds 16 voices, not 17.
    rig.idle(64);
    EXPECT_FLOAT_EQ(rig.out.back(), 16 * 0.9f * 1000 / 32768);
}

TEST(PianoKeys, PressAndReleaseWithinOneChunkSoundsMinimumLength) {
    // Synthesised: release from 0.1 s, silent 0.3 s later.
    InstrumentRig synth;
    synth.engine.instruments().holdKey(60);
    synth.engine.instruments().letKey(60);
    synth.idleFrames(24000);
    EXPECT_GT(lastSound(synth.out), 19000);
    EXPECT_LT(lastSound(synth.out), 19200);
    EXPECT_EQ(synth.engine.instruments().pianoVoices()[0].key, -1);

    // Sampled: full level until 0.12 s, then the release.
    InstrumentRig sampled;
    constantBank(sampled.engine, {60}, {16384}, 48000 * 5);
    sampled.engine.instruments().holdKey(60);
    sampled.engine.instruments().letKey(60);
    sampled.idleFrames(24000);
    EXPECT_FLOAT_EQ(sampled.out[5760], 0.45f);
    EXPECT_LT(sampled.out[5760 + 3360], 0.45f * 0.37f);
}

TEST(PianoKeys, HeldKeySoundsUntilReleasedAndPressingAgainRestarts) {
    InstrumentRig rig;
    rig.engine.instruments().holdKey(62);
    rig.idleFrames(96000);  // two seconds: still at the sustain level
    EXPECT_GT(peak(rig.out, 94000, 96000), 0.1f);
    rig.engine.instruments().holdKey(62);  // pressed again without a release
    auto& v = rig.engine.instruments().pianoVoices();
    ASSERT_TRUE(v[0].active && v[1].active);
    EXPECT_EQ(v[0].key, -1) << "the first note is released";
    EXPECT_EQ(v[0].releaseAt, 96000);
    EXPECT_EQ(v[1].key, 62);
    EXPECT_EQ(v[1].position, 0);
    rig.engine.instruments().letKey(62);
    EXPECT_EQ(v[1].releaseAt, 4800);
    rig.idleFrames(48000);
    EXPECT_LT(lastSound(rig.out), 96000 + 19200);
}

TEST(PianoKeys, PostedKeysAndPreviewsUseTheAtomics) {
    qx_handle h = qx_create(48000);
    auto* e = quavora::liveEngine(h);
    for (int key : {200, 128, -1, -200}) {
        qx_piano_key(h, key, 1);
        qx_piano_key(h, key, 0);
    }
    for (int k = 0; k < 128; ++k) ASSERT_EQ(e->instruments().pendingKeyEvent(k), 0) << "keys outside 0..127 do nothing";
    qx_piano_key(h, 60, 1);
    qx_piano_key(h, 60, 0);
    qx_piano_key(h, 127, 5);
    EXPECT_EQ(e->instruments().pendingKeyEvent(60), 3);
    EXPECT_EQ(e->instruments().pendingKeyEvent(127), 1);
    qx_preview_piano(h, 64, 0.4);
    qx_preview_piano(h, 65, 0.3);  // a second preview replaces the first
    EXPECT_EQ(e->instruments().pendingPreviewKey(), 65);
    EXPECT_EQ(e->instruments().pendingPreviewSeconds(), 0.3);
    qx_piano_key(0, 60, 1);
    qx_preview_piano(0, 60, 1.0);
    qx_destroy(h);
}

TEST(TransportJump, SoundingNotesFadeAndWaitingNotesAreDropped) {
    InstrumentRig rig, alone;
    for (InstrumentRig* r : {&rig, &alone}) {
        r->engine.instruments().startPiano(60, 5.0, 0);
        r->idleFrames(9600);
    }
    rig.engine.instruments().startPiano(72, 1.0, 1500);  // scheduled later in the chunk, not started
    const size_t jump = rig.out.size();
    for (InstrumentRig* r : {&rig, &alone}) {
        r->engine.instruments().release();
        r->idleFrames(24000);
    }
    EXPECT_GT(peak(rig.out, jump, jump + 100), 0.1f) << "the sounding note fades, it does not cut";
    EXPECT_LT(lastSound(rig.out), static_cast<long>(jump + 4800)) << "silent within 0.1 s";
    EXPECT_EQ(rig.out, alone.out) << "the waiting note must not start";

    // A sampled note releases from the jump on; a waiting one is dropped.
    InstrumentRig sampled;
    constantBank(sampled.engine, {60}, {16384}, 48000 * 5);
    sampled.engine.instruments().startPiano(60, 5.0, 0);
    sampled.idleFrames(4800);
    sampled.engine.instruments().startPiano(60, 1.0, 1000);
    sampled.engine.instruments().release();
    sampled.idleFrames(4800);
    EXPECT_NEAR(sampled.out[4800 + 3360], 0.45f * std::exp(-1.0f), 1e-5);
    EXPECT_FALSE(sampled.engine.instruments().sampleVoices()[1].active);
}

TEST(TransportJump, SongEndStopsEverythingAtOnce) {
    InstrumentRig rig;
    rig.engine.instruments().setClick(true, 0.6f);
    rig.engine.setTicks({0.0}, {0});
    rig.engine.instruments().holdKey(60);
    rig.play(480);
    constantBank(rig.engine, {60}, {16384}, 48000);
    rig.engine.instruments().startPiano(60, 1.0, 0);
    rig.idle(480);
    rig.engine.instruments().stop();
    const size_t end = rig.out.size();
    rig.idle(480);
    EXPECT_EQ(firstSound(rig.out, end), -1);
}

TEST(Allocation, RenderingWithEveryVoiceBusyAllocatesNothing) {
    if (!qxtest::allocationHooksAvailable()) GTEST_SKIP() << "allocation hooks need a sanitizer build";
    quavora::Engine e(48000);
    std::vector<double> times, durations, ticks;
    std::vector<int> pitches, kinds;
    for (int i = 0; i < 400; ++i) {
        times.push_back(0.005 * i);
        durations.push_back(2.0);
        pitches.push_back(40 + i % 40);
        ticks.push_back(0.004 * i);
        kinds.push_back(i % 3);
    }
    e.setNotes(times, durations, pitches);
    e.setTicks(ticks, kinds);
    e.instruments().setClick(true, 0.6f);
    for (int k = 0; k < 12; ++k) e.instruments().holdKey(50 + k);  // every synthesised voice busy
    constantBank(e, {48, 60, 72}, {3000, 4000, 5000}, 48000 * 2);
    auto chunk = [&](double& song) {
        const double r = 1.0 / 48000;
        e.instruments().triggerEvents(quavora::SongTime(song), quavora::SongTime(song + r * 2048), r, 1.0, 0.0);
        e.instruments().render(2048);
        song += r * 2048;
    };
    double song = 0.0;
    chunk(song);  // fills all 16 sample voices and 4 click voices
    qxtest::AllocationScope scope;
    for (int i = 0; i < 40; ++i) {
        chunk(song);
        e.instruments().holdKey(60 + i % 12);
        e.instruments().letKey(60 + (i + 6) % 12);
        if (i % 10 == 9) e.instruments().release();
    }
    e.instruments().stop();
    EXPECT_EQ(scope.allocations(), 0);
    EXPECT_EQ(scope.frees(), 0);
    int busy = 0;
    for (auto& v : e.instruments().sampleVoices()) busy += v.active;
    EXPECT_EQ(busy, 0);
}

// A key released and pressed again before the next chunk stays held: the note
// it starts sounds on, and the one before it is let go. Pressed and released
// within one chunk, a key still gives a short note.
TEST(PianoKeys, ReleaseThenPressBeforeTheNextChunkKeepsTheKeyHeld) {
    qx_handle h = qx_create(48000);
    std::vector<float> out(2 * 48000);
    auto tail = [&](int frames) {
        qx_render(h, out.data(), frames);
        double s = 0;
        for (int i = frames - 4800; i < frames; ++i) s += static_cast<double>(out[2 * i]) * out[2 * i];
        return std::sqrt(s / 4800);
    };
    qx_piano_key(h, 60, 1);
    const double held = tail(9600);
    ASSERT_GT(held, 1e-3) << "the pressed key sounds";
    qx_piano_key(h, 60, 0);
    qx_piano_key(h, 60, 1);
    EXPECT_GT(tail(48000), 0.2 * held) << "still held 1 s after it was pressed again";
    qx_piano_key(h, 60, 0);
    EXPECT_LT(tail(48000), 1e-4) << "released";
    qx_piano_key(h, 62, 1);
    qx_piano_key(h, 62, 0);
    EXPECT_LT(tail(48000), 1e-4) << "pressed and released at once: a short note that ends";
    qx_destroy(h);
}

}  // namespace
