// What the engine accepts from application threads. Every request that the
// render thread later applies (tempo, transposition, gains, volumes, delays)
// passes through here when it is made: a value that is not a number the engine
// can use is refused (the value in force stays), and a usable value is limited
// to the range the render pipeline serves within its time budget. The render
// thread therefore only ever sees values it can render.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

namespace quavora::limits {

// Sample rates the engine runs at: the stretcher's lowest rate up to the
// highest rate audio devices offer.
constexpr int kMinSampleRate = 8000;
constexpr int kMaxSampleRate = 192000;

// Tempo: a quarter of normal speed up to four times it. Four times normal
// speed feeds the stretcher 8192 source frames per 2048-frame chunk, half of
// what its input holds, and renders well inside the buffer's budget.
constexpr double kMinTempo = 0.25;
constexpr double kMaxTempo = 4.0;

// Transposition: two octaves either way. Higher shifts cost the stretcher more
// than a buffer's budget (at +36 semitones a 10 ms buffer takes about 11 ms)
// and far higher ones crash it.
constexpr double kMaxSemitones = 24.0;

// Linear gains of tracks and volumes of the piano and the click: at most
// +40 dB. Sixteen full-scale tracks at that gain still sum to a finite float.
constexpr float kMaxGain = 100.0f;

// User delays (output delay, singing-path latency offset): ten seconds either
// way, far beyond any real device or calibration, and far inside what host
// time in nanoseconds holds.
constexpr double kMaxDelayMs = 10000.0;

// MIDI notes the piano plays (keys, previews, and chart notes after transposition).
constexpr double kLowestPitch = 0.0;
constexpr double kHighestPitch = 127.0;

inline bool sampleRate(int rate) { return rate >= kMinSampleRate && rate <= kMaxSampleRate; }

// Not a positive finite number: refused.
inline std::optional<double> tempo(double t) {
    if (!std::isfinite(t) || !(t > 0.0)) return std::nullopt;
    return std::clamp(t, kMinTempo, kMaxTempo);
}

inline std::optional<double> semitones(double s) {
    if (!std::isfinite(s)) return std::nullopt;
    return std::clamp(s, -kMaxSemitones, kMaxSemitones);
}

// Gains below 0 keep their meaning (a track at 0 or below is skipped).
inline std::optional<float> gain(float g) {
    if (!std::isfinite(g)) return std::nullopt;
    return std::clamp(g, -kMaxGain, kMaxGain);
}

inline std::optional<double> delayMs(double ms) {
    if (!std::isfinite(ms)) return std::nullopt;
    return std::clamp(ms, -kMaxDelayMs, kMaxDelayMs);
}

inline bool pitch(double p) { return p >= kLowestPitch && p <= kHighestPitch; }

}  // namespace quavora::limits
