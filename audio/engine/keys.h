// The computer-keyboard piano: while armed for an engine, the letter and number
// keys play that engine's piano like a small two-row keyboard, and `[` and `]`
// move the range by an octave. There is one keyboard state for the process.
//
// The handler sees each key event of the application's windows before the
// application does and answers whether to swallow it (it played or belongs to
// the keyboard) or pass it on. Key codes here are the layout's codes of the
// physical keys (the US-layout positions, numbered as macOS virtual key codes);
// the platform's own codes are mapped to them in keys_<platform>.cpp.
//
// Notes reach the engine only through Instruments::pianoKey (an atomic post
// that the render thread applies at its next chunk); nothing here touches
// voice state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace quavora {

class Engine;

// One key event as the application's toolkit delivers it.
struct KeyEvent {
    int keyCode = -1;    // layout key code
    bool down = false;   // key down, else key up
    int64_t window = 0;  // the window's identity, compared only
    int modifiers = 0;   // KeyboardPiano::kShift | kControl | kOption | kCommand
    bool repeat = false; // an automatic repeat of a held key
};

class KeyboardPiano {
public:
    // Modifier flags of a key event.
    static constexpr int kShift = 0x20000;
    static constexpr int kControl = 0x40000;
    static constexpr int kOption = 0x80000;
    static constexpr int kCommand = 0x100000;
    // Layout codes of the octave keys.
    static constexpr int kOctaveDown = 33;  // [
    static constexpr int kOctaveUp = 30;    // ]
    // The range of the lowest note.
    static constexpr int kLowestMin = 24;
    static constexpr int kLowestMax = 84;

    // The process's keyboard: created at first use and never destroyed, so that
    // engines destroyed during process exit can still disarm it.
    static KeyboardPiano& shared();

    KeyboardPiano();
    KeyboardPiano(const KeyboardPiano&) = delete;
    KeyboardPiano& operator=(const KeyboardPiano&) = delete;

    // ---- any application thread ----
    // Arms the keyboard for `engine` (taking `lowest` as the lowest note when it
    // is within 24..84) or disarms it; disarming an engine that is not the armed
    // one does nothing. Arming another engine releases the notes held on the old
    // one, and the next key-down picks the window to play in. Always true.
    bool keysArm(Engine* engine, bool arm, int lowest);
    // The held notes: bit n of out[n / 64] for MIDI note n. Lock-free.
    void keysHeld(unsigned long long* out) const;
    // The MIDI note of the layout's semitone 0. Lock-free.
    int keysLowest() const;

    // ---- the toolkit's event thread ----
    // Handles one key event; true swallows it, false passes it on.
    bool handle(const KeyEvent& event);
    // The same for a key event in the platform's own key codes
    // (keys_<platform>.cpp); keys outside the layout pass on.
    bool handlePlatform(int platformKeyCode, bool down, int64_t window, int modifiers, bool repeat);

    // The layout's semitone of a key code, -1 for a key that plays nothing.
    static int semitonesOf(int keyCode);
    // The layout's key code of a platform key code, -1 for a key outside the
    // layout (keys_<platform>.cpp).
    static int layoutKeyOf(int platformKeyCode);

    static constexpr int kKeyCodes = 128;

private:
    // With keysMutex_ held: every note held from the keyboard is released on
    // `engine` (when not null) and forgotten.
    void releaseAll(Engine* engine);
    // With keysMutex_ held: the key of `keyCode` stops sounding its note; the
    // note is released unless another key still sounds it.
    void releaseKey(int keyCode, Engine* engine);
    bool noteHeldByAnyKey(int note) const;
    void markHeld(int note, bool held);

    std::mutex keysMutex_;  // serialises keysArm and the handler
    std::atomic<Engine*> armedEngine_{nullptr};
    std::atomic<bool> captureWindow_{false};  // the next key-down names the target window
    std::atomic<int64_t> targetWindow_{0};
    std::atomic<int> lowestNote_{48};
    std::array<std::atomic<uint64_t>, 2> heldMask_{};
    std::array<std::atomic<int>, kKeyCodes> keyNotes_;  // by layout key code: the note it sounds, -1 none
};

}  // namespace quavora
