// Helpers for the transport and render tests: cache files written by the test,
// offline rendering, and measurements on the rendered signal.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/fake_backend.h"
#include "engine/engine.h"

namespace qxrender {

constexpr int kRate = 48000;

// Writes a decoded-audio cache file: "QPCM", rate, channels, frames, then the
// interleaved samples. `headerFrames` < 0 writes the true frame count.
inline void writeCache(const std::string& path, int channels, const std::vector<int16_t>& samples,
                       int64_t headerFrames = -1, const char* magic = "QPCM", int rate = kRate) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    const uint32_t frames = static_cast<uint32_t>(headerFrames >= 0 ? headerFrames : static_cast<int64_t>(samples.size()) / channels);
    const uint32_t head[3] = {static_cast<uint32_t>(rate), static_cast<uint32_t>(channels), frames};
    std::fwrite(magic, 1, 4, f);
    std::fwrite(head, 4, 3, f);
    std::fwrite(samples.data(), 2, samples.size(), f);
    std::fclose(f);
}

// A sine tone of `frames` frames, the same in every channel.
inline std::vector<int16_t> tone(double hz, int64_t frames, int channels, double amplitude = 0.5, int rate = kRate) {
    std::vector<int16_t> s(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate)));
        for (int c = 0; c < channels; ++c) s[static_cast<size_t>(i * channels + c)] = v;
    }
    return s;
}

// Renders `frames` frames in calls of `call` frames; returns interleaved stereo.
inline std::vector<float> renderFrames(quavora::Engine& e, int64_t frames, int call = 480) {
    std::vector<float> out(static_cast<size_t>(2 * frames));
    for (int64_t done = 0; done < frames;) {
        const int n = static_cast<int>(std::min<int64_t>(call, frames - done));
        e.render(out.data() + 2 * done, n);
        done += n;
    }
    return out;
}

// Starts `e` on a backend that opens no device: the analysis and stretch
// worker threads run, and the test calls outputBuffer itself as a device would.
inline bool startWithoutDevice(quavora::Engine& e) {
    e.useBackend(std::make_unique<qxtest::FakeBackend>());
    return e.start();
}

// Renders `frames` frames as a device does: each buffer of `call` frames
// stamped and rendered, then a pause before the next, as between callbacks.
inline std::vector<float> renderDevice(quavora::Engine& e, int64_t frames, int call = 480,
                                       std::chrono::microseconds gap = std::chrono::microseconds(1000)) {
    std::vector<float> out(static_cast<size_t>(2 * frames));
    for (int64_t done = 0; done < frames;) {
        const int n = static_cast<int>(std::min<int64_t>(call, frames - done));
        e.outputBuffer(out.data() + 2 * done, n, quavora::HostClock::now());
        done += n;
        std::this_thread::sleep_for(gap);
    }
    return out;
}

// Device buffers until no stretcher restart is outstanding (at most `limit`); the number rendered.
inline int settle(quavora::Engine& e, float* buffer, int call = 480, int limit = 4000) {
    int calls = 0;
    do {
        e.outputBuffer(buffer, call, quavora::HostClock::now());
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    } while (!e.mixer().settled() && ++calls < limit);
    return calls;
}

// One channel of an interleaved stereo buffer.
inline std::vector<float> channel(const std::vector<float>& stereo, int c, size_t from = 0, size_t count = SIZE_MAX) {
    const size_t frames = stereo.size() / 2;
    std::vector<float> m;
    for (size_t i = from; i < frames && i - from < count; ++i) m.push_back(stereo[2 * i + c]);
    return m;
}

// Frequency of a steady tone from its rising zero crossings (interpolated).
inline double frequencyOf(const std::vector<float>& x, int rate = kRate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            else ++crossings;
            last = t;
        }
    }
    if (crossings < 1) return 0.0;
    return crossings * rate / (last - first);
}

// Index of the largest absolute value.
inline size_t peakIndex(const std::vector<float>& x, size_t from = 0) {
    size_t best = from;
    for (size_t i = from; i < x.size(); ++i)
        if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
    return best;
}

// Centre of energy of the burst around the largest value (within `radius` frames).
inline double burstCentre(const std::vector<float>& x, size_t radius = 1200) {
    const size_t peak = peakIndex(x);
    double sum = 0, weighted = 0;
    for (size_t i = peak > radius ? peak - radius : 0; i < x.size() && i <= peak + radius; ++i) {
        const double e = static_cast<double>(x[i]) * x[i];
        sum += e;
        weighted += e * static_cast<double>(i);
    }
    return sum > 0 ? weighted / sum : static_cast<double>(peak);
}

inline double rms(const std::vector<float>& x, size_t from, size_t count) {
    double s = 0;
    size_t n = 0;
    for (size_t i = from; i < x.size() && n < count; ++i, ++n) s += static_cast<double>(x[i]) * x[i];
    return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

}  // namespace qxrender
