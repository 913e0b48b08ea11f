// Helpers for the voice tests: an engine handle rendered offline, takes made
// of noise or tones, and the left channel of what was rendered.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "engine/engine.h"

namespace qxvoice {

constexpr int kRate = 48000;

// An engine handle with the left channel of everything rendered since the last take().
struct Session {
    qx_handle h = qx_create(kRate);
    std::vector<float> left;
    std::vector<float> right;
    std::vector<float> buffer = std::vector<float>(2 * 4096);

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { qx_destroy(h); }
    quavora::Engine& engine() { return *quavora::liveEngine(h); }

    // Renders `frames` in calls of `block` frames; returns where they start in `left`.
    size_t render(long frames, int block = 512) {
        const size_t start = left.size();
        while (frames > 0) {
            const int n = static_cast<int>(std::min<long>(frames, block));
            qx_render(h, buffer.data(), n);
            for (int i = 0; i < n; ++i) {
                left.push_back(buffer[2 * static_cast<size_t>(i)]);
                right.push_back(buffer[2 * static_cast<size_t>(i) + 1]);
            }
            frames -= n;
        }
        return start;
    }
    // A take in slot `index` with one or more clips of four doubles each.
    void setVoice(int index, const std::vector<float>& samples, const std::vector<double>& clips, int rate = kRate) {
        qx_set_voice(h, index, samples.data(), static_cast<int>(samples.size()), rate, clips.data(),
                     static_cast<int>(clips.size() / 4));
    }
    void playFrom(double seconds) {
        qx_seek(h, seconds);
        qx_play(h);
    }
};

inline std::vector<float> noise(size_t n, unsigned seed, float amplitude = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> x(n);
    for (float& v : x) v = d(rng);
    return x;
}

inline std::vector<float> cosine(double hz, size_t n, double amplitude = 0.5, int rate = kRate) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::cos(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    return x;
}

// Index of the first and last sample whose magnitude exceeds `threshold` in [from, to); -1 when none.
inline long firstAbove(const std::vector<float>& x, float threshold, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        if (std::fabs(x[i]) > threshold) return static_cast<long>(i);
    return -1;
}
inline long lastAbove(const std::vector<float>& x, float threshold) {
    for (size_t i = x.size(); i-- > 0;)
        if (std::fabs(x[i]) > threshold) return static_cast<long>(i);
    return -1;
}

// Largest magnitude in [from, to).
inline float peakIn(const std::vector<float>& x, size_t from, size_t to) {
    float p = 0.0f;
    for (size_t i = from; i < std::min(to, x.size()); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

inline size_t peakIndexIn(const std::vector<float>& x, size_t from, size_t to) {
    size_t best = from;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
    return best;
}

}  // namespace qxvoice
