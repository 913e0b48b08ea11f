// Note chart and click track: scheduling of guide-piano notes and metronome
// clicks chunk by chunk, and the click voices.
#include <algorithm>
#include <cmath>

#include "engine/instruments/instruments.h"

namespace quavora {

namespace {

struct ClickKind {
    double frequency;
    double amplitude;
    double decay;
};

// Kind 0 is the accent on the first beat of a bar, kind 2 a subdivision, any
// other kind an ordinary beat.
ClickKind clickKind(int kind) {
    if (kind == 0) return {1600.0, 0.5, 0.05};
    if (kind == 2) return {750.0, 0.18, 0.035};
    return {1000.0, 0.3, 0.05};
}

}  // namespace

void Instruments::swapChart(std::vector<double>& times, std::vector<double>& durations, std::vector<int>& pitches) {
    noteTimes_.swap(times);
    noteDurations_.swap(durations);
    notePitches_.swap(pitches);
}

void Instruments::swapTicks(std::vector<double>& times, std::vector<int>& kinds) {
    tickTimes_.swap(times);
    tickKinds_.swap(kinds);
}

void Instruments::resetCursors(SongTime songSeconds) {
    const double at = songSeconds.value() - 1e-6;
    noteCursor_ = std::lower_bound(noteTimes_.begin(), noteTimes_.end(), at) - noteTimes_.begin();
    tickCursor_ = std::lower_bound(tickTimes_.begin(), tickTimes_.end(), at) - tickTimes_.begin();
}

void Instruments::triggerEvents(SongTime windowStart, SongTime windowEnd, double songPerFrame, double tempo,
                                double semitones) {
    const double from = windowStart.value();
    const double to = windowEnd.value();
    const double g = from - 1e-9;
    const double framesPerSong = 1.0 / songPerFrame;
    // Frame of this chunk at which an event at song time t begins (truncated).
    auto delay = [&](double t) -> long {
        const double d = (t - from) * framesPerSong;
        if (!(d > 0.0)) return 0;
        return d < static_cast<double>(kMaxChunk) ? static_cast<long>(d) : kMaxChunk;
    };

    const bool piano = pianoEnabled_.load(std::memory_order_acquire);
    const int64_t notes = static_cast<int64_t>(noteTimes_.size());
    while (noteCursor_ < notes && noteTimes_[noteCursor_] < to) {
        const double t = noteTimes_[noteCursor_];
        // Notes before the window are passed over; with the piano off the cursor
        // still moves, so turning it on later does not replay past notes.
        if (piano && t >= g)
            startPiano(semitones + notePitches_[noteCursor_], noteDurations_[noteCursor_] / tempo, delay(t));
        ++noteCursor_;
    }

    const bool click = clickEnabled_.load(std::memory_order_acquire);
    const int64_t ticks = static_cast<int64_t>(tickTimes_.size());
    while (tickCursor_ < ticks && tickTimes_[tickCursor_] < to) {
        const double t = tickTimes_[tickCursor_];
        if (click && t >= g) startClick(tickKinds_[tickCursor_], delay(t));
        ++tickCursor_;
    }
}

void Instruments::startClick(int kind, long delay) {
    const ClickKind k = clickKind(kind);
    ClickVoice* v = freeVoice(clickVoices_);
    v->sampleRate = sampleRate_;
    v->active = true;
    v->phase = 0.0;
    v->phaseStep = k.frequency / v->sampleRate;
    v->amplitude = k.amplitude;
    v->decay = k.decay;
    v->position = -static_cast<int64_t>(delay);
}

void ClickVoice::render(float* out, int frames, float gain) {
    for (int i = 0; i < frames; ++i) {
        if (position < 0) {
            ++position;
            continue;
        }
        const double t = static_cast<double>(position) / sampleRate;
        if (t >= 0.08) {
            active = false;
            return;
        }
        // 2 ms linear attack, then an exponential fall that reaches 1e-4 at `decay`.
        double level = 0.0;
        if (t < 0.002)
            level = t * 500.0 * amplitude;
        else if (t <= decay)
            level = std::pow(1e-4 / amplitude, (t - 0.002) / (decay - 0.002)) * amplitude;
        const double square = (phase - std::floor(phase)) < 0.5 ? level : -level;
        out[i] += static_cast<float>(square * gain);
        phase += phaseStep;
        ++position;
    }
}

}  // namespace quavora
