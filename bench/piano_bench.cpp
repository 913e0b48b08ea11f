// Cost of the instrument bus per 2048-frame chunk with every voice busy:
// 12 synthesised piano voices, 16 sampled voices, 4 clicks, each group timed
// alone and all together, as a share of the chunk's real-time duration.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/engine.h"

using quavora::Engine;

namespace {

constexpr int kChunk = 2048;
constexpr int kRuns = 400;

template <typename Setup>
double medianMicros(Setup setup) {
    Engine e(48000);
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
        setup(e);  // restart the voices so that every run renders all of them
        const auto t0 = std::chrono::steady_clock::now();
        e.instruments().render(kChunk);  // zeroes the bus, then renders every voice
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::nth_element(times.begin(), times.begin() + kRuns / 2, times.end());
    return times[kRuns / 2];
}

void bank(Engine& e) {
    if (!e.instruments().pianoBank().samples.empty()) return;
    quavora::PianoBank b;
    for (int n : {48, 60, 72}) {
        std::vector<int16_t> s(48000 * 5);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 261.6 * std::pow(2, (n - 60) / 12.0) * i / 48000));
        b.samples.push_back(std::move(s));
        b.notes.push_back(n);
    }
    e.instruments().swapBank(b);
}

void synth(Engine& e) {
    // Synthesised voices play while no bank is loaded: set the bank aside meanwhile.
    quavora::PianoBank aside;
    e.instruments().swapBank(aside);
    for (int k = 0; k < 12; ++k) e.instruments().startPiano(50 + k, 10.0, 0);
    e.instruments().swapBank(aside);
}
void sampled(Engine& e) {
    bank(e);
    for (int k = 0; k < 16; ++k) e.instruments().startPiano(50 + k * 1.5, 10.0, 0);
}
void clicks(Engine& e) {
    for (int k = 0; k < 4; ++k) e.instruments().startClick(k, 0);
}

}  // namespace

int main() {
    const double budget = kChunk * 1e6 / 48000;  // microseconds of audio per chunk
    const double s = medianMicros(synth);
    const double p = medianMicros(sampled);
    const double c = medianMicros(clicks);
    const double all = medianMicros([](Engine& e) {
        synth(e);
        sampled(e);
        clicks(e);
    });
    std::printf("instrument bus, 2048-frame chunk at 48000 Hz (%.0f us of audio), median of %d:\n", budget, kRuns);
    std::printf("  12 synthesised piano voices: %8.1f us  (%.2f %% of real time)\n", s, 100 * s / budget);
    std::printf("  16 sampled piano voices:     %8.1f us  (%.2f %% of real time)\n", p, 100 * p / budget);
    std::printf("  4 click voices:              %8.1f us  (%.2f %% of real time)\n", c, 100 * c / budget);
    std::printf("  all 32 voices:               %8.1f us  (%.2f %% of real time)\n", all, 100 * all / budget);
    return 0;
}
