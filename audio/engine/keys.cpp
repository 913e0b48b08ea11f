// The computer-keyboard piano's state and its event handler (platform-independent).
#include "engine/keys.h"

#include "engine/engine.h"

namespace quavora {

namespace {

// Semitone above the lowest note by layout key code (codes 0..47); -1 plays
// nothing. Bottom row Z X C V B N M , . / and home row S D G H J L ; give
// semitones 0 to 16; top row Q to P and number row 2 to 0 the octave above.
constexpr int kSemitones[48] = {
    -1, 1,  3,  -1, 8,  6,  0,  2,  4,  5,  -1, 7,   // A S D F H G Z X C V (ISO) B
    12, 14, 16, 17, 21, 19, -1, 13, 15, -1, 20, 18,  // Q W E R Y T 1 2 3 4 6 5
    -1, 25, 22, -1, -1, 27, -1, 26, 23, -1, 24, 28,  // = 9 7 - 8 0 ] O U [ I P
    -1, 13, 10, -1, -1, 15, -1, 12, 16, 9,  11, 14,  // Return L J ' K ; \ , / N M .
};

// Modifiers that make a key a shortcut rather than a note (Shift does not).
constexpr int kShortcutModifiers = KeyboardPiano::kControl | KeyboardPiano::kOption | KeyboardPiano::kCommand;

}  // namespace

KeyboardPiano& KeyboardPiano::shared() {
    static KeyboardPiano* const keyboard = new KeyboardPiano();
    return *keyboard;
}

KeyboardPiano::KeyboardPiano() {
    for (std::atomic<int>& note : keyNotes_) note.store(-1, std::memory_order_relaxed);
}

int KeyboardPiano::semitonesOf(int keyCode) {
    if (static_cast<unsigned>(keyCode) >= sizeof kSemitones / sizeof kSemitones[0]) return -1;
    return kSemitones[keyCode];
}

// ---- arming (application threads) ----

bool KeyboardPiano::keysArm(Engine* engine, bool arm, int lowest) {
    std::lock_guard<std::mutex> lock(keysMutex_);
    if (arm) {
        if (lowest >= kLowestMin && lowest <= kLowestMax) lowestNote_.store(lowest, std::memory_order_release);
        Engine* old = armedEngine_.exchange(engine, std::memory_order_acq_rel);
        if (old != engine) {
            releaseAll(old);
            captureWindow_.store(true, std::memory_order_release);
        }
    } else {
        Engine* expected = engine;
        if (armedEngine_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) releaseAll(engine);
    }
    return true;
}

void KeyboardPiano::keysHeld(unsigned long long* out) const {
    out[0] = heldMask_[0].load(std::memory_order_acquire);
    out[1] = heldMask_[1].load(std::memory_order_acquire);
}

int KeyboardPiano::keysLowest() const { return lowestNote_.load(std::memory_order_acquire); }

// ---- held notes (keysMutex_ held) ----

bool KeyboardPiano::noteHeldByAnyKey(int note) const {
    for (const std::atomic<int>& n : keyNotes_)
        if (n.load(std::memory_order_relaxed) == note) return true;
    return false;
}

void KeyboardPiano::markHeld(int note, bool held) {
    const uint64_t bit = uint64_t{1} << (note % 64);
    std::atomic<uint64_t>& word = heldMask_[static_cast<size_t>(note / 64)];
    if (held)
        word.fetch_or(bit, std::memory_order_acq_rel);
    else
        word.fetch_and(~bit, std::memory_order_acq_rel);
}

void KeyboardPiano::releaseKey(int keyCode, Engine* engine) {
    const int note = keyNotes_[static_cast<size_t>(keyCode)].exchange(-1, std::memory_order_relaxed);
    // Two keys on one note (`,` and Q): the note sounds until both are up.
    if (note < 0 || noteHeldByAnyKey(note)) return;
    if (engine != nullptr) engine->instruments().pianoKey(note, false);
    markHeld(note, false);
}

void KeyboardPiano::releaseAll(Engine* engine) {
    for (int code = 0; code < kKeyCodes; ++code) releaseKey(code, engine);
}

// ---- the event handler (the toolkit's event thread) ----

bool KeyboardPiano::handle(const KeyEvent& event) {
    std::lock_guard<std::mutex> lock(keysMutex_);
    const int code = event.keyCode;
    if (static_cast<unsigned>(code) >= static_cast<unsigned>(kKeyCodes)) return false;
    Engine* engine = armedEngine_.load(std::memory_order_acquire);
    std::atomic<int>& keyNote = keyNotes_[static_cast<size_t>(code)];

    if (!event.down) {
        // A key up ends the note its key started, wherever the key went down.
        if (keyNote.load(std::memory_order_relaxed) < 0) return false;
        releaseKey(code, engine);
        return true;
    }

    if (engine == nullptr) return false;
    if (captureWindow_.exchange(false, std::memory_order_acq_rel))
        targetWindow_.store(event.window, std::memory_order_release);
    if (event.window != targetWindow_.load(std::memory_order_acquire) || (event.modifiers & kShortcutModifiers) != 0)
        return false;

    if (code == kOctaveDown || code == kOctaveUp) {
        const int lowest = lowestNote_.load(std::memory_order_acquire) + (code == kOctaveUp ? 12 : -12);
        if (lowest >= kLowestMin && lowest <= kLowestMax) lowestNote_.store(lowest, std::memory_order_release);
        return true;
    }
    const int semitones = semitonesOf(code);
    if (semitones < 0) return false;
    // Automatic repeats of a held key, and a key that already sounds, start nothing.
    if (event.repeat || keyNote.load(std::memory_order_relaxed) >= 0) return true;
    const int note = lowestNote_.load(std::memory_order_acquire) + semitones;
    if (note > 127) return true;
    // The key keeps this note when the range moves, so its key up releases it.
    keyNote.store(note, std::memory_order_relaxed);
    engine->instruments().pianoKey(note, true);
    markHeld(note, true);
    return true;
}

}  // namespace quavora
