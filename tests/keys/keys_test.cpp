// The computer-keyboard piano through the toolkit's entry (qx_keys_event with
// evdev key codes): the layout, the octave keys, the handler's rules on
// windows, modifiers, repeats and keys sharing a note, arming and disarming,
// an armed engine destroyed, and the notes heard in the engine's output.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "engine/engine.h"
#include "engine/keys.h"
#include "piano/instrument_rig.h"

using qxtest::lastSound;
using qxtest::peak;

namespace {

// Two window identifiers whose values only need to differ: the first key-down after arming makes
// kWindow the target, and kOtherWindow then stands for any other window.
constexpr long long kWindow = 0x7f00a100;
constexpr long long kOtherWindow = 0x7f00b200;
// Modifier bits for qx_keys_event's fourth argument; Shift alone still plays a note, while
// Command, Control and Option make the key a shortcut that passes on.
constexpr int kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;

// down, repeat and up call qx_keys_event(code, pressed, window, modifiers, repeat); each result is
// 1 when the keyboard piano swallowed the key and 0 when it passes on to the application.
int down(int code, int modifiers = 0, long long window = kWindow) { return qx_keys_event(code, 1, window, modifiers, 0); }
int repeat(int code) { return qx_keys_event(code, 1, kWindow, 0, 1); }
int up(int code, long long window = kWindow) { return qx_keys_event(code, 0, window, 0, 0); }

// Both words start as all ones, so a call that wrote nothing fails against every mask notesMask
// can build, the empty one included.
std::array<unsigned long long, 2> held() {
    std::array<unsigned long long, 2> words{~0ull, ~0ull};
    qx_keys_held(words.data());
    return words;
}

// Note n sets bit n % 64 of word n / 64; for example 48 is word 0 bit 48 and 72 is word 1 bit 8,
// and an empty list gives two zero words.
std::array<unsigned long long, 2> notesMask(std::initializer_list<int> notes) {
    std::array<unsigned long long, 2> words{0, 0};
    for (int n : notes) words[static_cast<size_t>(n / 64)] |= 1ull << (n % 64);
    return words;
}

// An engine handle and the left channel of everything it rendered (paused: only keys sound).
struct Session {
    qx_handle h = qx_create(48000);
    std::vector<float> left;
    ~Session() { qx_destroy(h); }
    quavora::Instruments& instruments() { return quavora::liveEngine(h)->instruments(); }
    // The press (1) and release (2) bits posted for a note and not yet rendered.
    int pending(int note) { return instruments().pendingKeyEvent(note); }
    // Renders `frames`; returns where they start in `left`.
    size_t render(long frames) {
        // Renders in pieces of at most 1024 frames into an interleaved stereo buffer and keeps
        // only the left samples at even indices; 4800 frames, for example, go as four pieces of
        // 1024 and one of 704.
        const size_t start = left.size();
        std::vector<float> buffer(2 * 1024);
        while (frames > 0) {
            const int n = static_cast<int>(std::min<long>(frames, 1024));
            qx_render(h, buffer.data(), n);
            for (int i = 0; i < n; ++i) left.push_back(buffer[2 * static_cast<size_t>(i)]);
            frames -= n;
        }
        return start;
    }
    // Counts active voices whose key is this note, so a second voice started on a sounding note
    // shows up as 2.
    int keyVoices(int note) {
        int count = 0;
        for (const quavora::PianoVoice& v : instruments().pianoVoices()) count += v.active && v.key == note;
        return count;
    }
};

// Armed for a fresh engine with lowest note 48; the first key-down picks kWindow.
class Keys : public ::testing::Test {
protected:
    // qx_keys_event names no engine, so the keyboard state is shared by the whole process;
    // TearDown disarms so that no test hands an armed engine or held keys to the next.
    void SetUp() override { ASSERT_EQ(qx_keys_arm(s.h, 1, 48), 1); }
    void TearDown() override { qx_keys_arm(s.h, 0, 0); }
    Session s;
};

TEST_F(Keys, EveryLayoutKeyPlaysItsSemitoneAboveTheLowestNote) {
    struct Case {
        int code;
        const char* key;
        int semitone;
    } cases[] = {
        {KEY_Z, "Z", 0},      {KEY_S, "S", 1},      {KEY_X, "X", 2},      {KEY_D, "D", 3},  {KEY_C, "C", 4},
        {KEY_V, "V", 5},      {KEY_G, "G", 6},      {KEY_B, "B", 7},      {KEY_H, "H", 8},  {KEY_N, "N", 9},
        {KEY_J, "J", 10},     {KEY_M, "M", 11},     {KEY_COMMA, ",", 12}, {KEY_L, "L", 13}, {KEY_DOT, ".", 14},
        {KEY_SEMICOLON, ";", 15}, {KEY_SLASH, "/", 16},
        {KEY_Q, "Q", 12},     {KEY_2, "2", 13},     {KEY_W, "W", 14},     {KEY_3, "3", 15}, {KEY_E, "E", 16},
        {KEY_R, "R", 17},     {KEY_5, "5", 18},     {KEY_T, "T", 19},     {KEY_6, "6", 20}, {KEY_Y, "Y", 21},
        {KEY_7, "7", 22},     {KEY_U, "U", 23},     {KEY_I, "I", 24},     {KEY_9, "9", 25}, {KEY_O, "O", 26},
        {KEY_0, "0", 27},     {KEY_P, "P", 28},
    };
    // For each key, pending goes from 1 after the press to 3 once the release is posted too;
    // render(64) then consumes both, so the next case starts with nothing pending.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const int note = 48 + c.semitone;
        EXPECT_EQ(down(c.code), 1) << "a played key is swallowed";
        EXPECT_EQ(held(), notesMask({note}));
        EXPECT_EQ(s.pending(note), 1);
        EXPECT_EQ(up(c.code), 1);
        EXPECT_EQ(held(), notesMask({}));
        EXPECT_EQ(s.pending(note), 3) << "press and release both posted";
        s.render(64);
    }
    EXPECT_EQ(qx_keys_lowest(), 48);
}

TEST_F(Keys, KeysOutsideTheLayoutPassOn) {
    // Besides unmapped keys, the list has codes past the key table (300, 1 << 20) and a negative
    // one, all of which must pass on.
    const int codes[] = {KEY_A,     KEY_F,          KEY_K,     KEY_1,     KEY_4,     KEY_8,     KEY_EQUAL,
                         KEY_MINUS, KEY_APOSTROPHE, KEY_ENTER, KEY_BACKSLASH, KEY_ESC, KEY_SPACE, KEY_TAB,
                         KEY_102ND, KEY_KP1,        KEY_LEFTSHIFT, 300,  -1,        1 << 20};
    for (int code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(down(code), 0);
        EXPECT_EQ(up(code), 0);
    }
    EXPECT_EQ(held(), notesMask({}));
    for (int note = 0; note < 128; ++note) EXPECT_EQ(s.pending(note), 0) << note;
}

TEST_F(Keys, OctaveKeysMoveTheRangeWithinTwentyFourToEightyFour) {
    // Z stays down through every octave move, so its key-up is checked against the note it
    // started.
    EXPECT_EQ(down(KEY_Z), 1);  // 48, held while the range moves
    // Each right brace raises the lowest note by 12; the fourth press leaves it at 84, the top of
    // the range.
    for (int expected : {60, 72, 84, 84}) {
        EXPECT_EQ(down(KEY_RIGHTBRACE), 1) << "swallowed, also when ignored";
        EXPECT_EQ(up(KEY_RIGHTBRACE), 0) << "the octave key's key-up is not a note";
        EXPECT_EQ(qx_keys_lowest(), expected);
    }
    // P is 28 semitones above 84, giving 112, the highest note the keyboard can produce.
    EXPECT_EQ(down(KEY_P), 1);
    EXPECT_EQ(held(), notesMask({48, 112}));
    EXPECT_EQ(up(KEY_Z), 1);
    EXPECT_EQ(s.pending(48), 3) << "Z releases the note it started, not one in the new range";
    EXPECT_EQ(up(KEY_P), 1);
    EXPECT_EQ(held(), notesMask({}));

    // Left brace lowers by 12 down to 24, where the sixth press changes nothing.
    for (int expected : {72, 60, 48, 36, 24, 24}) {
        EXPECT_EQ(down(KEY_LEFTBRACE), 1);
        EXPECT_EQ(qx_keys_lowest(), expected);
    }
    EXPECT_EQ(down(KEY_Z), 1);
    EXPECT_EQ(held(), notesMask({24}));
    EXPECT_EQ(up(KEY_Z), 1);
}

TEST_F(Keys, ArmingTakesOnlyALowestNoteInRange) {
    struct Case {
        int lowest, expected;
    } cases[] = {{60, 60}, {100, 60}, {23, 60}, {85, 60}, {-48, 60}, {24, 24}, {84, 84}, {48, 48}};
    // Values outside 24..84 give 60 instead of being clamped to the nearest end: 23 gives 60, not
    // 24.
    for (const Case& c : cases) {
        EXPECT_EQ(qx_keys_arm(s.h, 1, c.lowest), 1);
        EXPECT_EQ(qx_keys_lowest(), c.expected) << "armed with " << c.lowest;
    }
    // Re-arming the armed engine keeps the target window.
    EXPECT_EQ(down(KEY_Z), 1);
    EXPECT_EQ(up(KEY_Z), 1);
    // The window was picked by the key-down at 822, and re-arming the same engine keeps it, so X
    // from kOtherWindow passes on.
    EXPECT_EQ(qx_keys_arm(s.h, 1, 48), 1);
    EXPECT_EQ(down(KEY_X, 0, kOtherWindow), 0);
    EXPECT_EQ(down(KEY_X), 1);
    EXPECT_EQ(up(KEY_X), 1);
}

TEST_F(Keys, RepeatsAndASecondDownOfASoundingKeyStartNothing) {
    EXPECT_EQ(down(KEY_Z), 1);
    s.render(256);
    EXPECT_EQ(s.keyVoices(48), 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(repeat(KEY_Z), 1);
    EXPECT_EQ(down(KEY_Z), 1) << "a key-down of a key that already sounds is swallowed too";
    // The render at 832 consumed the first press, and neither the repeats nor the second key-down
    // posted anything.
    EXPECT_EQ(s.pending(48), 0) << "no press posted";
    s.render(256);
    EXPECT_EQ(s.keyVoices(48), 1);
    EXPECT_EQ(repeat(KEY_X), 1) << "a repeat of a key not sounding is swallowed as well";
    EXPECT_EQ(s.pending(50), 0);
    EXPECT_EQ(up(KEY_Z), 1);
    EXPECT_EQ(held(), notesMask({}));
}

TEST_F(Keys, TwoKeysOnOneNoteSoundItUntilBothAreUp) {
    EXPECT_EQ(down(KEY_Q), 1);  // 60
    s.render(4800);
    // A press posted while 60 already sounds from Q; keyVoices would count a second voice for 60
    // once rendered.
    EXPECT_EQ(down(KEY_COMMA), 1);  // 60 as well: its press starts a new voice
    EXPECT_EQ(s.pending(60), 1);
    s.render(4800);
    // Q was one of two holders of 60, so its key-up posts nothing and 60 stays in the held mask.
    EXPECT_EQ(up(KEY_Q), 1) << "swallowed although the note keeps sounding";
    EXPECT_EQ(s.pending(60), 0) << "no release posted";
    EXPECT_EQ(held(), notesMask({60}));
    const size_t after = s.render(48000);
    EXPECT_GT(peak(s.left, s.left.size() - 4800, s.left.size()), 0.05f) << "60 still sounds a second after Q is up";
    // 261.63 Hz is the pitch expected of note 60, searched between 100 and 400 Hz half a second
    // into the rendered second.
    EXPECT_NEAR(qxtest::fundamental(s.left, after + 24000, 4096, 48000, 100, 400), 261.63, 0.5);

    EXPECT_EQ(up(KEY_COMMA), 1);
    // Only the release bit (2) is pending, since both presses were rendered before.
    EXPECT_EQ(s.pending(60), 2);
    EXPECT_EQ(held(), notesMask({}));
    const size_t released = s.render(48000);
    EXPECT_LT(lastSound(s.left), static_cast<long>(released + 0.31 * 48000)) << "fades within 0.3 s of the release";
}

TEST_F(Keys, ShortcutsAndOtherWindowsPassOn) {
    EXPECT_EQ(down(KEY_Z, kShift), 1) << "Shift-Z plays";
    EXPECT_EQ(held(), notesMask({48}));
    // Each shortcut combination passes on for note keys and octave keys alike, so the lowest note
    // stays 48.
    for (int modifier : {kCommand, kControl, kOption, kCommand | kShift}) {
        SCOPED_TRACE(modifier);
        EXPECT_EQ(down(KEY_X, modifier), 0) << "a shortcut passes on to the application";
        EXPECT_EQ(up(KEY_X), 0);
        EXPECT_EQ(down(KEY_RIGHTBRACE, modifier), 0);
    }
    EXPECT_EQ(qx_keys_lowest(), 48);
    EXPECT_EQ(down(KEY_X, 0, kOtherWindow), 0) << "a key-down in another window passes on";
    EXPECT_EQ(down(KEY_RIGHTBRACE, 0, kOtherWindow), 0);
    EXPECT_EQ(s.pending(50), 0);
    EXPECT_EQ(held(), notesMask({48}));
    // Command-Z while Z sounds: passes on, and Z's key-up still ends the note.
    EXPECT_EQ(down(KEY_Z, kCommand), 0);
    EXPECT_EQ(up(KEY_Z, kOtherWindow), 1) << "a key-up ends its note whatever window it comes from";
    EXPECT_EQ(held(), notesMask({}));
}

TEST_F(Keys, KeysHeldHasABitPerHeldNote) {
    EXPECT_EQ(down(KEY_Z), 1);
    EXPECT_EQ(down(KEY_Q), 1);
    // Notes 48 and 60 both lie in word 0.
    EXPECT_EQ(held(), (std::array<unsigned long long, 2>{(1ull << 48) | (1ull << 60), 0}));
    EXPECT_EQ(down(KEY_I), 1);  // 72: word 1, bit 8
    EXPECT_EQ(held()[1], 1ull << 8);
    qx_keys_held(nullptr);  // does nothing
    for (int code : {KEY_Z, KEY_Q, KEY_I}) EXPECT_EQ(up(code), 1);
    EXPECT_EQ(held(), notesMask({}));
}

TEST(KeysArming, ArmingAnotherEngineReleasesTheFirstEnginesNotes) {
    Session a, b;
    ASSERT_EQ(qx_keys_arm(a.h, 1, 48), 1);
    EXPECT_EQ(down(KEY_Z), 1);
    EXPECT_EQ(down(KEY_Q), 1);
    a.render(4800);
    EXPECT_GT(peak(a.left, 0, a.left.size()), 0.1f);

    // Arming b releases every note a held, posting a release (2) for each; a lowest note of 0
    // leaves the range at 48 here, unlike the out-of-range values in
    // ArmingTakesOnlyALowestNoteInRange, which give 60.
    ASSERT_EQ(qx_keys_arm(b.h, 1, 0), 1);
    EXPECT_EQ(a.pending(48), 2);
    EXPECT_EQ(a.pending(60), 2);
    EXPECT_EQ(held(), notesMask({}));
    EXPECT_EQ(qx_keys_lowest(), 48);
    // Q's note was already released by the re-arming, so its key-up is no longer the keyboard's.
    EXPECT_EQ(up(KEY_Q), 0) << "the released key is no longer playing";
    const size_t released = a.render(48000);
    EXPECT_LT(lastSound(a.left), static_cast<long>(released + 0.31 * 48000));

    // A new engine picks its window afresh: the first key-down names it.
    EXPECT_EQ(down(KEY_X, 0, kOtherWindow), 1);
    // The press lands on b, the armed engine, and nothing reaches a.
    EXPECT_EQ(b.pending(50), 1);
    EXPECT_EQ(a.pending(50), 0);
    // C comes from kWindow, which was a's target; b's window is now kOtherWindow.
    EXPECT_EQ(down(KEY_C), 0) << "the first engine's window is not the target any more";

    EXPECT_EQ(qx_keys_arm(a.h, 0, 0), 1);
    EXPECT_EQ(held(), notesMask({50})) << "disarming an engine that is not armed does nothing";
    // A null engine handle returns 0 both for disarming and for arming.
    EXPECT_EQ(qx_keys_arm(0, 0, 0), 0);
    EXPECT_EQ(qx_keys_arm(0, 1, 60), 0);
    EXPECT_EQ(qx_keys_lowest(), 48) << "a null engine neither arms nor disarms";
    EXPECT_EQ(held(), notesMask({50}));

    EXPECT_EQ(qx_keys_arm(b.h, 0, 0), 1);
    // Disarming b releases 50; pending is 3 because its press was never rendered.
    EXPECT_EQ(b.pending(50), 3);
    EXPECT_EQ(held(), notesMask({}));
    EXPECT_EQ(down(KEY_X, 0, kOtherWindow), 0) << "disarmed: key-downs pass on";
    EXPECT_EQ(up(KEY_X, kOtherWindow), 0);
}

TEST(KeysArming, DestroyingAnArmedEngineDisarmsTheKeyboard) {
    Session b;
    qx_handle a = qx_create(48000);
    ASSERT_EQ(qx_keys_arm(a, 1, 48), 1);
    EXPECT_EQ(down(KEY_Z), 1);
    EXPECT_EQ(held(), notesMask({48}));
    // Destroying the armed engine empties the held mask without a qx_keys_arm(a, 0, 0) call.
    qx_destroy(a);  // without disarming first
    EXPECT_EQ(held(), notesMask({}));
    // Nothing below may reach the destroyed engine (AddressSanitizer watches).
    EXPECT_EQ(up(KEY_Z), 0);
    EXPECT_EQ(down(KEY_X), 0);
    // After that destruction another engine can still be armed and receive notes.
    EXPECT_EQ(qx_keys_arm(b.h, 1, 48), 1);
    EXPECT_EQ(down(KEY_X), 1);
    EXPECT_EQ(b.pending(50), 1);
    EXPECT_EQ(qx_keys_arm(b.h, 0, 0), 1);

    // The same for an engine destroyed while another thread sends it key events.
    qx_handle c = qx_create(48000);
    ASSERT_EQ(qx_keys_arm(c, 1, 48), 1);
    std::atomic<bool> stop{false};
    // This thread keeps sending V down and up for 20 ms before and after c is destroyed, so events
    // race with the destruction.
    std::thread events([&] {
        while (!stop.load()) {
            down(KEY_V);
            up(KEY_V);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    qx_destroy(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    events.join();
    EXPECT_EQ(held(), notesMask({}));
}

TEST(KeysRendered, KeyNotesSoundAtTheirPitchUntilReleased) {
    Session s;
    ASSERT_EQ(qx_keys_arm(s.h, 1, 48), 1);
    // The transposition applies to the engine's other playback; key notes must still come out at
    // their untransposed pitches.
    qx_set_semitones(s.h, 3.0);  // key notes are not transposed
    struct Step {
        int octaveKey, key;
        double hertz;
    } steps[] = {{0, KEY_Z, 130.81}, {KEY_RIGHTBRACE, KEY_Z, 261.63}, {0, KEY_N, 440.0}, {KEY_LEFTBRACE, KEY_M, 246.94}};
    // An octave key of 0 means none; the steps play Z at 48 (130.81 Hz), Z at 60 after raising
    // (261.63 Hz), N at 69 (440 Hz), then M at 59 after lowering (246.94 Hz).
    for (const Step& step : steps) {
        SCOPED_TRACE(step.hertz);
        if (step.octaveKey != 0) {
            EXPECT_EQ(down(step.octaveKey), 1);
        }
        EXPECT_EQ(down(step.key), 1);
        const size_t start = s.render(24000);
        EXPECT_EQ(qxtest::firstSound(s.left, start), static_cast<long>(start + 1)) << "sounds from the next chunk on";
        // Pitch is measured 9600 frames (0.2 s) after the press, within 0.2 % of the expected
        // frequency.
        EXPECT_NEAR(qxtest::fundamental(s.left, start + 9600, 4096, 48000, 80, 600), step.hertz, step.hertz * 0.002);
        EXPECT_GT(peak(s.left, start + 19200, start + 24000), 0.1f) << "still sounding while held";
        EXPECT_EQ(up(step.key), 1);
        const size_t released = s.render(24000);
        // The first 480 frames (10 ms) after the key-up must still be above 0.05, and the note
        // must fall silent within 0.31 s.
        EXPECT_GT(peak(s.left, released, released + 480), 0.05f) << "released, not cut";
        EXPECT_LT(lastSound(s.left), static_cast<long>(released + 0.31 * 48000));
    }
    // Disarming leaves the shared keyboard state clear before the session's engine is destroyed.
    EXPECT_EQ(qx_keys_arm(s.h, 0, 0), 1);
}

}  // namespace
