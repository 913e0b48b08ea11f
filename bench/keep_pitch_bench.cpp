// Takes with their pitch kept, against today's resampled takes in the same run.
//
// 1. Render-thread cost per 480-frame device buffer at 48000 Hz (10 ms) with
//    32 takes set and four sounding at once (presence 1, style 3, reverb),
//    at tempo 0.8: the pitch kept (stretched audio prepared by the worker,
//    checked to be what plays) against resampled takes, alternating runs,
//    CPU time per call: medians and their ratio.
// 2. The design not taken, measured like for like in-process: stretching the
//    four sounding takes in real time, four mono Rubber Band stretchers of the
//    kind the tracks use, fed per buffer; CPU time per buffer.
// 3. The worker: CPU seconds to stretch a take for a new tempo, on a 1 s take
//    (fixed costs) and on a 60 s take, and how long after a tempo change the
//    four sounding takes are heard in tune while buffers are rendered at the
//    device's pace.
//   keep_pitch_bench [seconds per render run, default 10] [alternations, default 3]
#include <rubberband/RubberBandStretcher.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "voice/take_stretch.h"

using quavora::Engine;
using quavora::VoiceClip;

namespace {

constexpr int kRate = 48000;
constexpr int kBuffer = 480;
constexpr double kBufferUs = 1e6 * kBuffer / kRate;
constexpr double kSungTempo = 0.85;
constexpr double kTempo = 0.8;

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A sung-like take: harmonic notes with vibrato, a rest between phrases.
std::vector<float> take(double seconds, unsigned seed) {
    const auto n = static_cast<size_t>(seconds * kRate);
    std::vector<float> x(n);
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double note = 57.0 + 2.0 * std::floor(std::fmod(t * 1.5 + seed, 7.0)) + 0.25 * std::sin(2 * M_PI * 5.5 * t);
        phase += 2 * M_PI * 440.0 * std::pow(2.0, (note - 69.0) / 12.0) / kRate;
        const double phrase = std::fmod(t, 4.0) < 3.4 ? 1.0 : 0.0;
        double v = 0.0;
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        x[i] = static_cast<float>(0.25 * phrase * v);
    }
    return x;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// 32 takes: four of `seconds` placed at the song's start, so that four sound
// at once, and 28 short ones later in the song (short, so that the worker's
// first stretch of them does not hold up the measurement on a busy machine).
std::unique_ptr<Engine> session(const std::vector<std::vector<float>>& takes, double seconds) {
    auto e = std::make_unique<Engine>(kRate);
    const std::vector<float> brief(takes[4].begin(), takes[4].begin() + kRate);
    for (int i = 0; i < quavora::VoiceTakes::kSlots; ++i) {
        const double at = i < 4 ? 0.0 : 1000.0 + 100.0 * i;
        const std::vector<VoiceClip> clips{{at, at + seconds * kSungTempo, 0.0, kSungTempo}};
        e->setVoice(i, i < 4 ? takes[static_cast<size_t>(i)] : brief, kRate, clips);
        e->voices().setGain(i, 0.25f);
        e->voices().setPresence(i, 1.0f);
        e->voices().setStyle(i, 3);
    }
    e->voices().setEchoBeat(0.5);
    e->voices().setReverbSend(0.3f);
    e->transport().setTempo(kTempo);
    return e;
}

struct RenderRun {
    double cpuMedianUs;
    double keptShare;  // share of the sounding takes' chunks that played stretched audio
};

RenderRun renderRun(const std::vector<std::vector<float>>& takes, double seconds, bool keep) {
    auto e = session(takes, seconds + 2.0);
    std::vector<float> out(2 * kBuffer);
    if (keep) {
        e->voices().setKeepPitch(true);
        // Let the worker stretch all 32 takes for the tempo in force before timing
        // (paused buffers apply the tempo and tell the worker).
        for (int i = 0; i < 3 || (i < 100000 && !e->voices().allPrepared()); ++i) {
            e->render(out.data(), kBuffer);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    e->play();
    const long calls = static_cast<long>(seconds * kRate / (kBuffer * kTempo));
    std::vector<double> cpu;
    cpu.reserve(static_cast<size_t>(calls));
    const int64_t kept0 = e->voices().keptChunks();
    for (long i = 0; i < calls; ++i) {
        const double c0 = threadCpu();
        e->outputBuffer(out.data(), kBuffer, quavora::HostClock::now());
        cpu.push_back((threadCpu() - c0) * 1e6);
    }
    return {median(cpu), static_cast<double>(e->voices().keptChunks() - kept0) / (4.0 * calls)};
}

// The design not taken: four mono real-time stretchers fed per buffer.
double realTimeStretchRun(const std::vector<std::vector<float>>& takes, double seconds) {
    using RubberBand::RubberBandStretcher;
    const RubberBandStretcher::Options options =
        RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
        RubberBandStretcher::OptionWindowShort | RubberBandStretcher::OptionFormantPreserved |
        RubberBandStretcher::OptionThreadingNever;
    std::vector<std::unique_ptr<RubberBandStretcher>> rb;
    for (int i = 0; i < 4; ++i) {
        rb.push_back(std::make_unique<RubberBandStretcher>(kRate, 1, options, kSungTempo / kTempo, 1.0));
        rb.back()->setMaxProcessSize(2048);
    }
    std::vector<float> out(4096);
    const long calls = static_cast<long>(seconds * kRate / (kBuffer * kTempo));
    std::vector<double> cpu;
    std::vector<double> fed(4, 0.0);
    for (long c = 0; c < calls; ++c) {
        const double c0 = threadCpu();
        for (int i = 0; i < 4; ++i) {
            const std::vector<float>& x = takes[static_cast<size_t>(i)];
            // Take frames per output frame at this tempo.
            const double want = fed[static_cast<size_t>(i)] + kBuffer * kTempo / kSungTempo;
            const auto from = static_cast<size_t>(fed[static_cast<size_t>(i)]);
            const auto to = static_cast<size_t>(want);
            fed[static_cast<size_t>(i)] = want;
            const float* in[1] = {x.data() + (from % (x.size() - 4096))};
            rb[static_cast<size_t>(i)]->process(in, to - from, false);
            float* o[1] = {out.data()};
            int ready;
            while ((ready = rb[static_cast<size_t>(i)]->available()) > 0)
                rb[static_cast<size_t>(i)]->retrieve(o, static_cast<size_t>(std::min(ready, 4096)));
        }
        cpu.push_back((threadCpu() - c0) * 1e6);
    }
    return median(cpu);
}

// Worker CPU to stretch a take of `seconds` once, as the worker does.
double stretchCpu(const std::vector<float>& x) {
    const double c0 = threadCpu();
    quavora::TakeStretch s(kRate, x.data(), x.size(), kSungTempo / kTempo, 1.0);
    std::vector<float> out;
    size_t total = 0;
    while (s.step(out)) total += out.size();
    total += out.size();
    const double cpu = threadCpu() - c0;
    if (total == 0) std::printf("  (stretch gave no output)\n");
    return cpu;
}

// Wall time from a tempo change to the four sounding takes all playing
// stretched audio again, with buffers rendered at the device's pace.
double inTuneAfterTempoChange(const std::vector<std::vector<float>>& takes, double newTempo) {
    auto e = session(takes, 120.0);
    std::vector<float> out(2 * kBuffer);
    e->voices().setKeepPitch(true);
    e->play();
    auto paced = [&](auto until, double limitSeconds) {
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(limitSeconds)) {
            const int64_t before = e->voices().keptChunks();
            e->outputBuffer(out.data(), kBuffer, quavora::HostClock::now());
            if (until(e->voices().keptChunks() - before))
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            next += std::chrono::microseconds(static_cast<int64_t>(kBufferUs));
            std::this_thread::sleep_until(next);
        }
        return -1.0;
    };
    // Settle at the first tempo, playing 10 s in.
    if (paced([](int64_t kept) { return kept == 4; }, 30.0) < 0) return -1.0;
    paced([](int64_t) { return false; }, 2.0);
    e->transport().setTempo(newTempo);
    // The first buffer after the change may still be fading out of the old audio.
    paced([](int64_t) { return true; }, 1.0);
    const double t = paced([](int64_t kept) { return kept == 4; }, 30.0);
    return t < 0.0 ? -1.0 : t + kBufferUs * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int alternations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("keep_pitch_bench: %d-frame buffers at %d Hz (%.0f us each), takes sung at %.2f played at %.2f, "
                "%.0f s of song per render run\n",
                kBuffer, kRate, kBufferUs, kSungTempo, kTempo, seconds);
    std::vector<std::vector<float>> takes;
    for (unsigned s = 0; s < 8; ++s) takes.push_back(take(seconds + 4.0, s));

    std::vector<double> kept, resampled, realTime;
    double share = 1.0;
    for (int a = 0; a < alternations; ++a) {
        const RenderRun k = renderRun(takes, seconds, true);
        const RenderRun r = renderRun(takes, seconds, false);
        realTime.push_back(realTimeStretchRun(takes, seconds));
        kept.push_back(k.cpuMedianUs);
        resampled.push_back(r.cpuMedianUs);
        share = std::min(share, k.keptShare);
        std::printf("  run %d: render CPU median per buffer: pitch kept %.1f us, resampled %.1f us; "
                    "four real-time stretchers alone %.1f us\n",
                    a + 1, k.cpuMedianUs, r.cpuMedianUs, realTime.back());
    }
    const double k = median(kept), r = median(resampled), rt = median(realTime);
    std::printf("1. render thread, four of 32 takes sounding, CPU median of the runs' medians:\n"
                "   pitch kept %.1f us (%.2f %% of the buffer), resampled %.1f us (%.2f %%), ratio %.2f; "
                "stretched audio played in %.0f %% of the sounding chunks\n",
                k, 100 * k / kBufferUs, r, 100 * r / kBufferUs, k / r, 100 * share);
    std::printf("   goal: within 10 %% of the buffer's time at the median: %s\n", k < 0.1 * kBufferUs ? "met" : "NOT met");
    std::printf("2. real-time stretching instead: four mono stretchers %.1f us per buffer (%.2f %%) on top of the "
                "resampled mix, %.1f x the kept takes' render cost\n",
                rt, 100 * rt / kBufferUs, (r + rt) / k);

    const std::vector<float> one = take(1.0, 1), long20 = take(20.0, 2);
    std::vector<double> c1, c20;
    for (int a = 0; a < 3; ++a) {
        c1.push_back(stretchCpu(one));
        c20.push_back(stretchCpu(long20));
    }
    std::printf("3. worker: stretching a take once: 1 s take %.1f ms CPU (fixed costs), 20 s take %.0f ms CPU "
                "(%.1f x faster than real time, %.1f ms per second of take)\n",
                1e3 * median(c1), 1e3 * median(c20), 20.0 / median(c20), 1e3 * median(c20) / 20.0);
    for (double to : {1.25, 0.5, 1.5}) {
        std::vector<double> t;
        for (int a = 0; a < 3; ++a) t.push_back(inTuneAfterTempoChange(takes, to));
        std::printf("   tempo %.2f -> %.2f, four sounding takes in tune again after (device pace): median %.0f ms "
                    "(runs %.0f, %.0f, %.0f ms)%s\n",
                    kTempo, to, 1e3 * median(t), 1e3 * t[0], 1e3 * t[1], 1e3 * t[2],
                    median(t) >= 0.0 && median(t) <= 0.5 ? "" : "  NOT within 0.5 s");
    }
    return 0;
}
