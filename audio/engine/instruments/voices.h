// Voices of the guide piano and the metronome, rendered on the render thread
// into the mono instrument bus. Voice state is touched only by the render
// thread; nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quavora {

// Loaded piano recordings: one mono 16-bit recording per note, at the engine's
// rate. An empty bank selects the synthesised tone.
struct PianoBank {
    std::vector<std::vector<int16_t>> samples;
    std::vector<int> notes;  // MIDI note of each recording
};

// One note of the sampled piano: a recording played at a pitch ratio.
struct SampleVoice {
    bool active = false;
    const std::vector<int16_t>* sample = nullptr;
    double readPos = 0.0;   // in recording samples
    double step = 1.0;      // recording samples per output frame
    int64_t position = 0;   // output frames since the start; negative while waiting
    int64_t releaseAt = 0;  // position at which the release begins
    double sampleRate = 48000.0;
    int key = -1;           // MIDI note held by a key press, -1 for none

    // Adds the voice into `out` with `gain`.
    void render(float* out, int frames, float gain);
};

// One note of the synthesised piano-like tone.
struct PianoVoice {
    bool active = false;
    double phase = 0.0;      // cycles
    double phaseStep = 0.0;  // cycles per frame
    int64_t position = 0;
    int64_t releaseAt = 0;
    int64_t endAt = 0;       // position at which the voice stops
    double sampleRate = 48000.0;
    int key = -1;

    void render(float* out, int frames, float gain);
};

// One metronome click: a decaying square wave.
struct ClickVoice {
    bool active = false;
    double phase = 0.0;
    double phaseStep = 0.0;
    double amplitude = 0.0;  // peak level
    double decay = 0.05;     // seconds until silent
    int64_t position = 0;
    double sampleRate = 48000.0;

    void render(float* out, int frames, float gain);
};

// The slot a new voice takes: the first inactive one, else the one that started
// longest ago (greatest position; the earlier slot wins a tie). A stolen voice
// is simply overwritten.
template <typename V, std::size_t N>
V* freeVoice(std::array<V, N>& voices) {
    for (V& v : voices)
        if (!v.active) return &v;
    V* oldest = &voices[0];
    for (std::size_t i = 1; i < N; ++i)
        if (voices[i].position > oldest->position) oldest = &voices[i];
    return oldest;
}

// Frequency of a MIDI pitch (69 = 440 Hz).
double pitchFrequency(double pitch);

// Seconds to frames, truncated toward zero and saturated so that a huge or
// non-finite duration cannot overflow the conversion.
int64_t secondsToFrames(double seconds, double sampleRate);

}  // namespace quavora
