// Render cost per 480-frame device buffer at 48000 Hz against the 7 ms budget
// with 32 voice takes sounding at once, every one with presence 1 and style 3
// (echo on a 0.5 s beat) and the shared reverb at send 0.5; against, in the
// same run, the same engine with the 32 takes dry (presence 0, no reverb) and
// with no takes at all. Wall-clock and CPU time per call: median, p99, max.
// The work of call i is the same in every run, the machine's noise is not: the
// effects run is repeated and the per-call minimum of the CPU times gives a
// worst case with the noise filtered out.
//   voice_bench [seconds of song, default 60] [repeats of the effects run, default 3]
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "engine/engine.h"

using quavora::Engine;
using quavora::VoiceClip;

namespace {

constexpr int kRate = 48000;
constexpr int kBuffer = 480;
constexpr double kBudgetUs = 7000.0;

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A voice-like take: a gliding harmonic tone with vibrato, breath noise and
// phrases with rests, so that the compressor and the echo have work to do.
std::vector<float> take(double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    const auto n = static_cast<size_t>(seconds * kRate);
    std::vector<float> x(n);
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double note = 57.0 + 7.0 * std::sin(0.4 * t + seed) + 0.2 * std::sin(2 * M_PI * 5.5 * t);
        phase += 2 * M_PI * 440.0 * std::pow(2.0, (note - 69.0) / 12.0) / kRate;
        const double phrase = std::fmod(t, 4.0) < 3.2 ? 1.0 : 0.0;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
        x[i] = static_cast<float>(0.25 * phrase * v + 0.003 * noise(rng));
    }
    return x;
}

struct Stats {
    double median, p99, max;
    long over;
};

Stats stats(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    Stats s{at(0.5), at(0.99), us.back(), 0};
    for (double v : us) s.over += v > kBudgetUs;
    return s;
}

struct Run {
    Stats wall, cpu;
    std::vector<double> cpuPerCall;
};

enum class Takes { none, dry, effects };

Run renderRun(Takes takes, double seconds, const std::vector<std::vector<float>>& recorded) {
    auto e = std::make_unique<Engine>(kRate);
    if (takes != Takes::none) {
        for (int i = 0; i < quavora::VoiceTakes::kSlots; ++i) {
            // The take is placed again every 10 s of the song, a little later for each slot.
            std::vector<VoiceClip> clips;
            for (double at = 0.0; at < seconds; at += 10.0) clips.push_back({at + 0.01 * i, at + 10.0, 0.0, 1.0});
            e->setVoice(i, recorded[static_cast<size_t>(i) % recorded.size()], kRate, clips);
            e->voices().setGain(i, 1.0f / 32.0f);
            e->voices().setPresence(i, takes == Takes::effects ? 1.0f : 0.0f);
            e->voices().setStyle(i, 3);
        }
        e->voices().setEchoBeat(0.5);
        e->voices().setReverbSend(takes == Takes::effects ? 0.5f : 0.0f);
    }
    e->play();
    std::vector<float> out(2 * kBuffer);
    const long calls = static_cast<long>(seconds * kRate / kBuffer);
    std::vector<double> us, cpu;
    us.reserve(static_cast<size_t>(calls));
    cpu.reserve(static_cast<size_t>(calls));
    double peak = 0.0;
    for (long i = 0; i < calls; ++i) {
        timespec a{}, b{};
        const double c0 = threadCpu();
        clock_gettime(CLOCK_MONOTONIC, &a);
        e->render(out.data(), kBuffer);
        clock_gettime(CLOCK_MONOTONIC, &b);
        cpu.push_back((threadCpu() - c0) * 1e6);
        us.push_back((b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) * 1e-3);
        for (float v : out) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    }
    std::vector<size_t> order(cpu.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + std::min<size_t>(5, order.size()), order.end(),
                      [&](size_t a, size_t b) { return cpu[a] > cpu[b]; });
    std::printf("  (%ld calls, %lld slow by the engine's own count, output peak %.3f; slowest in CPU time:", calls,
                static_cast<long long>(e->slowCallbacks()), peak);
    for (size_t k = 0; k < std::min<size_t>(5, order.size()); ++k) std::printf(" #%zu %.0f us", order[k], cpu[order[k]]);
    std::printf(")\n");
    return {stats(us), stats(cpu), cpu};
}

void print(const char* name, const Run& r) {
    auto line = [](const char* what, const Stats& s) {
        std::printf("    %-4s median %7.1f us (%5.2f %%)  p99 %7.1f us (%5.2f %%)  max %7.1f us (%5.2f %%)  over budget %ld\n",
                    what, s.median, 100 * s.median / kBudgetUs, s.p99, 100 * s.p99 / kBudgetUs, s.max,
                    100 * s.max / kBudgetUs, s.over);
    };
    std::printf("  %s\n", name);
    line("wall", r.wall);
    line("cpu", r.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("voice_bench: render cost per %d-frame buffer at %d Hz (budget %.0f us), %.0f s of song per run\n",
                kBuffer, kRate, kBudgetUs, seconds);
    std::vector<std::vector<float>> recorded;
    for (unsigned s = 0; s < 8; ++s) recorded.push_back(take(10.0, s));

    const Run none = renderRun(Takes::none, seconds, recorded);
    print("no takes", none);
    const Run dry = renderRun(Takes::dry, seconds, recorded);
    print("32 takes dry (presence 0, reverb off)", dry);
    const Run full = renderRun(Takes::effects, seconds, recorded);
    print("32 takes, presence 1, style 3 echo on a 0.5 s beat, reverb send 0.5", full);
    std::vector<double> least = full.cpuPerCall;
    for (int r = 1; r < repeats; ++r) {
        const Run again = renderRun(Takes::effects, seconds, recorded);
        for (size_t i = 0; i < least.size() && i < again.cpuPerCall.size(); ++i) least[i] = std::min(least[i], again.cpuPerCall[i]);
    }
    const Stats filtered = stats(least);
    std::printf("  the same, CPU time per call as the least of %d runs: median %.1f us (%.2f %%)  p99 %.1f us (%.2f %%)  "
                "max %.1f us (%.2f %%)\n",
                repeats, filtered.median, 100 * filtered.median / kBudgetUs, filtered.p99, 100 * filtered.p99 / kBudgetUs,
                filtered.max, 100 * filtered.max / kBudgetUs);

    std::printf("  with effects against dry takes, median CPU: %.2f x; the effects' share of the budget at the CPU "
                "median: %.2f %%\n",
                full.cpu.median / dry.cpu.median, 100 * (full.cpu.median - dry.cpu.median) / kBudgetUs);
    std::printf("  goal: under 15 %% of the budget at the maximum: wall max %.2f %%, CPU max %.2f %%, CPU max with the noise "
                "filtered out %.2f %%: %s\n",
                100 * full.wall.max / kBudgetUs, 100 * full.cpu.max / kBudgetUs, 100 * filtered.max / kBudgetUs,
                full.wall.max < 0.15 * kBudgetUs  ? "met"
                : full.cpu.max < 0.15 * kBudgetUs ? "met in CPU time"
                : filtered.max < 0.15 * kBudgetUs ? "met with the noise filtered out"
                                                  : "NOT met");
    return 0;
}
