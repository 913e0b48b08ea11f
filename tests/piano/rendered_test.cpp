// The guide melody, the click and the piano measured in audio rendered through
// qx_render: chart timing inside chunks, tempo, transposition, seeks, song end,
// keys and previews, and a render call that allocates nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "engine/engine.h"
#include "instrument_rig.h"
#include "support/alloc_counter.h"

using qxtest::firstSound;
using qxtest::lastSound;
using qxtest::peak;

namespace {

// An engine handle with the left channel of everything rendered.
struct Session {
    // Each Session owns its own 48 kHz handle and destroys it in the destructor, so every test
    // case starts from a fresh engine.
    qx_handle h = qx_create(48000);
    std::vector<float> left;
    // Interleaved stereo scratch space for 4096 frames, so `block` must not exceed 4096 or
    // qx_render would write past it.
    std::vector<float> buffer = std::vector<float>(2 * 4096);
    ~Session() { qx_destroy(h); }
    quavora::Engine& engine() { return *quavora::liveEngine(h); }

    // Renders `frames` in calls of `block` frames; returns where they start in `left`.
    size_t render(long frames, int block = 2048) {
        // The returned start index lets a caller slice off just this call's frames with from() or
        // pass it to firstSound and peak.
        const size_t start = left.size();
        while (frames > 0) {
            // The last call takes only what is left, e.g. 4096 frames in blocks of 2048 is two
            // full calls, but 24000 in 512 ends with 448.
            const int n = static_cast<int>(std::min<long>(frames, block));
            qx_render(h, buffer.data(), n);
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(buffer[2 * i], buffer[2 * i + 1]) << "the instruments are mono in both channels";
                left.push_back(buffer[2 * i]);
            }
            frames -= n;
        }
        return start;
    }
    void notes(std::vector<double> t, std::vector<double> d, std::vector<int> p) {
        // The count comes from the times vector alone, so callers pass three vectors of equal
        // length.
        qx_set_notes(h, t.data(), d.data(), p.data(), static_cast<int>(t.size()));
    }
    // Copies the tail of `left` from `start` so the helpers can index it from zero.
    std::vector<float> from(size_t start) const { return {left.begin() + static_cast<long>(start), left.end()}; }
};

TEST(RenderedNotes, NotesStartAtTheirFrameInsideTheChunk) {
    struct Case {
        double time;
        long firstSample;  // the voice's first frame is 0, so sound begins one frame later
    } cases[] = {{10.03125, 1501}, {10.0427, 2048 + 2}, {10.0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        Session s;
        // The note at 9.99 s lies before the seek target and must stay silent, so the first sound
        // comes from c.time: (10.03125 − 10.0) × 48000 = frame 1500, heard at 1501.
        s.notes({9.99, c.time}, {0.3, 0.3}, {60, 60});
        qx_seek(s.h, 10.0);
        qx_play(s.h);
        s.render(4096);
        EXPECT_EQ(firstSound(s.left), c.firstSample);
    }
}

// Both sessions play the same 1.0 s note at song time 0.5 s; only the fast one gets tempo 2 and
// two semitones up.
TEST(RenderedNotes, TempoHalvesRealDurationsAndTranspositionMovesPitch) {
    Session slow, fast;
    for (Session* s : {&slow, &fast}) {
        s->notes({0.5}, {1.0}, {60});
        qx_play(s->h);
    }
    // Set after qx_play but before any render, so the whole fast run uses tempo 2.
    qx_set_tempo(fast.h, 2.0);
    qx_set_semitones(fast.h, 2.0);
    slow.render(96000);
    fast.render(96000);
    EXPECT_NEAR(firstSound(slow.left), 24001, 1);
    EXPECT_NEAR(firstSound(fast.left), 12001, 1) << "starts twice as close in frames";
    // 1.0 s at tempo 1: silent from 1.3 s after the start; at tempo 2 a 0.5 s note, silent from 0.8 s.
    EXPECT_NEAR(lastSound(slow.left), 24000 + 62400, 60);
    EXPECT_NEAR(lastSound(fast.left), 12000 + 38400, 60);
    // Measured at 0.75 s in the slow run and 0.5 s in the fast one, both inside the sustain of
    // their note.
    EXPECT_NEAR(qxtest::fundamental(slow.left, 36000, 8192, 48000, 100, 400), 261.63, 0.3);
    EXPECT_NEAR(qxtest::fundamental(fast.left, 24000, 8192, 48000, 100, 400), 293.66, 0.3) << "pitch 60 sounds as 62";
}

TEST(RenderedNotes, SeekPlaysTheNoteAtTheTargetAndDropsEarlierOnes) {
    Session with, without;
    with.notes({29.5, 29.99, 30.0, 30.02}, {1.0, 1.0, 0.2, 0.2}, {48, 50, 60, 64});
    without.notes({30.0, 30.02}, {0.2, 0.2}, {60, 64});
    for (Session* s : {&with, &without}) {
        qx_play(s->h);
        // The first 1024 frames are silent because every note lies at 29.5 s or later.
        s->render(1024);
        qx_seek(s->h, 30.0);
        // Blocks of 512 frames put the seek target at a chunk start, and both sessions must then
        // render frame for frame alike.
        s->render(24000, 512);
    }
    EXPECT_EQ(firstSound(with.left), 1025) << "the note at exactly 30.0 s sounds at the first frame";
    EXPECT_EQ(with.left, without.left) << "notes before 30.0 s do not sound";
}

TEST(RenderedNotes, SeekFadesSoundingNotesWithinATenthOfASecond) {
    Session s;
    s.notes({0.0, 0.05}, {5.0, 0.2}, {60, 67});
    qx_play(s.h);
    // 1024 frames is 0.0213 s, so only the note at 0.0 s is sounding when the seek comes.
    s.render(1024);  // the note at 0.05 s (frame 2400) is not reached yet
    qx_seek(s.h, 20.0);
    const size_t jump = s.render(48000);
    // The first 48 frames after the jump must still carry the released note, and it must be silent
    // within 4800 frames, which is 0.1 s.
    EXPECT_GT(peak(s.left, jump, jump + 48), 0.05f) << "released, not cut";
    EXPECT_LT(lastSound(s.left), static_cast<long>(jump + 4800));
}

TEST(RenderedNotes, PianoTurnedOnMidSongDoesNotReplayPastNotes) {
    Session s;
    std::vector<double> t, d;
    std::vector<int> p;
    for (int i = 0; i < 30; ++i) {
        t.push_back(0.1 * i);
        d.push_back(0.05);
        p.push_back(60 + i % 7);
    }
    s.notes(t, d, p);
    qx_set_piano(s.h, 0, 0.9f);
    qx_play(s.h);
    // 46 × 2048 = 94208 frames, or 1.9627 s, so the notes from 0.0 s to 1.9 s have all passed with
    // the piano off.
    s.render(2048 * 46);  // past 20 notes
    EXPECT_EQ(firstSound(s.left), -1);
    qx_set_piano(s.h, 1, 0.9f);
    s.render(2048 * 2);
    // The note at 2.0 s starts at frame 2.0 × 48000 = 96000 and is heard one frame later.
    EXPECT_NEAR(firstSound(s.left), 96001, 1) << "the first note heard is the one at 2.0 s";
}

TEST(RenderedNotes, SongEndStopsEveryVoiceAtOnce) {
    Session s;
    // With a 1.0 s song, frame 48000 is the end. The note, the click at 0.99 s and the held key 72
    // are all sounding there.
    qx_set_duration(s.h, 1.0);
    qx_set_click(s.h, 1, 0.6f);
    s.notes({0.9}, {5.0}, {60});
    const double tick = 0.99;
    const int kind = 0;
    qx_set_ticks(s.h, &tick, &kind, 1);
    qx_piano_key(s.h, 72, 1);
    qx_play(s.h);
    s.render(48000 + 4096);
    EXPECT_GT(peak(s.left, 47000, 48000), 0.1f);
    EXPECT_EQ(lastSound(s.left), 47999) << "silent from the song's end on";
    // After the song end it returns 1.
    EXPECT_EQ(qx_consume_ended(s.h), 1);
}

TEST(RenderedKeys, KeysAndPreviewsSoundWhilePaused) {
    Session s;
    // No qx_play here, so the engine is paused and only keys and previews make sound.
    qx_set_semitones(s.h, 5.0);  // previews and keys are not transposed
    qx_piano_key(s.h, 69, 1);
    qx_piano_key(s.h, 69, 0);  // press and release within one chunk
    s.render(24000);
    EXPECT_NEAR(qxtest::fundamental(s.left, 1200, 2048, 48000, 200, 800), 440.0, 1.0);
    EXPECT_GT(lastSound(s.left), 19000);
    // Released after the 0.1 s minimum (frame 4800) and silent 0.3 s later, so the last sound
    // falls just before 4800 + 14400 = 19200.
    EXPECT_LT(lastSound(s.left), 19200) << "release from 0.1 s, silent 0.3 s later";

    qx_preview_piano(s.h, 57, 0.2);
    const size_t preview = s.render(24000);
    const std::vector<float> p = s.from(preview);
    EXPECT_EQ(firstSound(p), 1);
    // Key 57 sounds at 220 Hz even though transposition is 5 semitones.
    EXPECT_NEAR(qxtest::fundamental(p, 1200, 4096, 48000, 100, 400), 220.0, 0.5);
    EXPECT_LT(lastSound(p), static_cast<long>(0.5 * 48000));

    qx_piano_key(s.h, 200, 1);  // outside the keyboard: nothing
    const size_t none = s.render(4096);
    EXPECT_EQ(firstSound(s.left, none), -1);
}

TEST(RenderedExample, GuideMelodyAndClick) {
    // C4 E4 G4 C5 at half-second beats with an accented bar of four clicks,
    // at the default volumes (piano 0.9, click 0.6).
    Session s;
    // The notes are 0.5 s apart, so note i starts at frame i × 24000.
    s.notes({0.0, 0.5, 1.0, 1.5}, {0.4, 0.4, 0.4, 0.4}, {60, 64, 67, 72});
    const double ticks[] = {0.25, 0.75, 1.25, 1.75, 2.0};
    const int kinds[] = {0, 1, 1, 2, 1};
    qx_set_ticks(s.h, ticks, kinds, 5);
    qx_set_click(s.h, 1, 0.6f);
    qx_play(s.h);
    s.render(48000 * 2 + 9600);
    const double expect[] = {261.63, 329.63, 392.0, 523.25};
    for (int i = 0; i < 4; ++i) {
        const size_t at = static_cast<size_t>(i * 24000);
        // Taken from 0.15 s into each note, once the attack has fallen to the sustain.
        const double hz = qxtest::fundamental(s.left, at + 7200, 4096, 48000, 150, 700);
        const float level = peak(s.left, at, at + 11000);
        // The ternary maps i to the chart pitches 60, 64, 67 and 72 for the printout.
        std::printf("note %d: %.2f Hz, peak %.3f\n", 60 + (i == 1 ? 4 : i == 2 ? 7 : i == 3 ? 12 : 0), hz, level);
        EXPECT_NEAR(hz, expect[i], expect[i] * 0.002);
        EXPECT_GT(level, 0.3f);
        EXPECT_LT(level, 0.9f);
    }
    const double clickHz[] = {1600, 1000, 1000, 750, 1000};
    // The default click volume 0.6 times each kind's level: 0.6 × 0.5 = 0.3 for kind 0, 0.6 × 0.3
    // = 0.18 for kind 1 and 0.6 × 0.18 = 0.108 for kind 2.
    const float clickPeak[] = {0.3f, 0.18f, 0.18f, 0.108f, 0.18f};
    // Only the first four ticks are measured; the one at 2.0 s is left out.
    for (int i = 0; i < 4; ++i) {
        // Clicks fall between notes' sustains: measure the click minus what the rendered
        // melody alone gives at the same frames.
        const size_t at = static_cast<size_t>(ticks[i] * 48000);
        Session melody;
        melody.notes({0.0, 0.5, 1.0, 1.5}, {0.4, 0.4, 0.4, 0.4}, {60, 64, 67, 72});
        qx_play(melody.h);
        melody.render(static_cast<long>(at) + 4800);
        std::vector<float> click(4800);
        for (size_t k = 0; k < click.size(); ++k) click[k] = s.left[at + k] - melody.left[at + k];
        // 1600 frames is 33 ms, inside the 35 ms decay of the shortest click.
        const double hz = qxtest::squareFrequency(click, 0, 1600, 48000);
        const float level = peak(click, 0, click.size());
        std::printf("click kind %d: %.1f Hz, peak %.3f\n", kinds[i], hz, level);
        EXPECT_NEAR(hz, clickHz[i], clickHz[i] * 0.01);
        EXPECT_NEAR(level, clickPeak[i], 1e-4);
    }
}

TEST(RenderedAllocation, RenderCallsAllocateNothingWithEveryVoiceBusy) {
    if (!qxtest::allocationHooksAvailable()) GTEST_SKIP() << "allocation hooks need a sanitizer build";
    Session s;
    std::vector<double> t, d;
    std::vector<int> p, kinds;
    // 600 notes and ticks 3 ms apart, each note 1.5 s long, give more events than there are
    // voices, so every slot is reused.
    for (int i = 0; i < 600; ++i) {
        t.push_back(0.003 * i);
        d.push_back(1.5);
        p.push_back(40 + i % 45);
        kinds.push_back(i % 3);
    }
    s.notes(t, d, p);
    qx_set_ticks(s.h, t.data(), kinds.data(), static_cast<int>(t.size()));
    qx_set_click(s.h, 1, 0.6f);
    for (int k = 0; k < 12; ++k) qx_piano_key(s.h, 50 + k, 1);
    qx_play(s.h);
    std::vector<float> out(2 * 2048);
    qx_render(s.h, out.data(), 2048);  // the held keys take the synthesised voices
    quavora::Engine& e = s.engine();
    // Then a bank: the chart's notes take the sampled voices.
    quavora::PianoBank bank;
    for (int n : {48, 60, 72}) {
        // Each recording is 3 s of the constant value 1000.
        bank.samples.emplace_back(48000 * 3, static_cast<int16_t>(1000));
        bank.notes.push_back(n);
    }
    {
        // swapBank is called while holding the engine's render lock.
        std::lock_guard<std::mutex> lock(e.renderLock());
        e.instruments().swapBank(bank);
    }
    qx_render(s.h, out.data(), 2048);
    qx_render(s.h, out.data(), 2048);
    int busy = 0;
    for (auto& v : e.instruments().pianoVoices()) busy += v.active;
    for (auto& v : e.instruments().sampleVoices()) busy += v.active;
    for (auto& v : e.instruments().clickVoices()) busy += v.active;
    // 12 held keys in synthesised voices, 16 sampled voices for the chart and 4 click voices.
    EXPECT_EQ(busy, 12 + 16 + 4);
    qxtest::AllocationScope scope;
    for (int i = 0; i < 30; ++i) {
        // Even i releases a key and odd i presses one. A preview and a seek are mixed in, and none
        // of it may allocate or free.
        qx_piano_key(s.h, 60 + i % 12, i % 2);
        if (i == 10) qx_preview_piano(s.h, 70, 0.5);
        if (i == 20) qx_seek(s.h, 0.5);
        qx_render(s.h, out.data(), 2048);
    }
    EXPECT_EQ(scope.allocations(), 0);
    EXPECT_EQ(scope.frees(), 0);
}

}  // namespace
