// Drives the instrument hooks chunk by chunk the way the render pipeline does
// while playing (events for the chunk's song window, then the voices into the
// zeroed instrument bus) and collects the bus, plus measurements on it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/engine.h"

namespace qxtest {

struct InstrumentRig {
    quavora::Engine engine{48000};
    double song = 0.0;        // song seconds at the next chunk's start
    double tempo = 1.0;       // applied tempo and transposition the events are scheduled with
    double semitones = 0.0;
    std::vector<float> out;   // every rendered frame of the bus, in order

    // One played chunk of n frames starting at the current song position.
    void play(int n = 2048) {
        const double r = tempo / engine.sampleRate();
        quavora::Instruments& inst = engine.instruments();
        inst.triggerEvents(quavora::SongTime(song), quavora::SongTime(song + r * n), r, tempo, semitones);
        inst.render(n);
        out.insert(out.end(), inst.bus(), inst.bus() + n);
        song += r * n;
    }
    // A chunk in which the song does not move (paused): voices only.
    void idle(int n = 2048) {
        quavora::Instruments& inst = engine.instruments();
        inst.render(n);
        out.insert(out.end(), inst.bus(), inst.bus() + n);
    }
    void playFrames(long frames) {
        while (frames > 0) {
            const int n = static_cast<int>(std::min<long>(frames, 2048));
            play(n);
            frames -= n;
        }
    }
    void idleFrames(long frames) {
        while (frames > 0) {
            const int n = static_cast<int>(std::min<long>(frames, 2048));
            idle(n);
            frames -= n;
        }
    }
};

// Index of the first sample whose magnitude exceeds `threshold` at or after
// `from`, or -1.
inline long firstSound(const std::vector<float>& v, size_t from = 0, float threshold = 0.0f) {
    for (size_t i = from; i < v.size(); ++i)
        if (std::fabs(v[i]) > threshold) return static_cast<long>(i);
    return -1;
}

// Index of the last sample whose magnitude exceeds `threshold`, or -1.
inline long lastSound(const std::vector<float>& v, float threshold = 0.0f) {
    for (size_t i = v.size(); i-- > 0;)
        if (std::fabs(v[i]) > threshold) return static_cast<long>(i);
    return -1;
}

inline float peak(const std::vector<float>& v, size_t from, size_t to) {
    float p = 0.0f;
    for (size_t i = from; i < std::min(to, v.size()); ++i) p = std::max(p, std::fabs(v[i]));
    return p;
}

// Fundamental frequency of v[from, from + length) by normalised
// autocorrelation over periods between the given frequencies, refined by a
// parabola through the best lag and its neighbours.
inline double fundamental(const std::vector<float>& v, size_t from, size_t length, double rate, double low,
                          double high) {
    const int minLag = static_cast<int>(rate / high);
    const int maxLag = static_cast<int>(rate / low) + 1;
    std::vector<double> score(static_cast<size_t>(maxLag) + 2, 0.0);
    for (int lag = minLag - 1; lag <= maxLag + 1; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = from; i < from + length; ++i) {
            const double x = v[i], y = v[i + static_cast<size_t>(lag)];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        score[static_cast<size_t>(lag)] = xy / std::sqrt(xx * yy + 1e-30);
    }
    // The shortest period that correlates nearly as well as the best one, so
    // that a multiple of the period is not taken for it.
    double top = 0.0;
    for (int lag = minLag; lag <= maxLag; ++lag) top = std::max(top, score[static_cast<size_t>(lag)]);
    int best = minLag;
    while (best < maxLag && !(score[static_cast<size_t>(best)] >= 0.95 * top &&
                              score[static_cast<size_t>(best)] >= score[static_cast<size_t>(best) + 1]))
        ++best;
    const double a = score[static_cast<size_t>(best) - 1], b = score[static_cast<size_t>(best)],
                 c = score[static_cast<size_t>(best) + 1];
    const double denom = a - 2 * b + c;
    const double shift = denom != 0 ? 0.5 * (a - c) / denom : 0.0;
    return rate / (best + shift);
}

// Frequency of a square wave from its sign changes over v[from, to).
inline double squareFrequency(const std::vector<float>& v, size_t from, size_t to, double rate) {
    long first = -1, last = -1, changes = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if ((v[i - 1] > 0) != (v[i] > 0) && v[i - 1] != 0 && v[i] != 0) {
            if (first < 0) first = static_cast<long>(i);
            last = static_cast<long>(i);
            ++changes;
        }
    }
    if (changes < 3) return 0.0;
    return rate * (changes - 1) / 2.0 / static_cast<double>(last - first);
}

}  // namespace qxtest
