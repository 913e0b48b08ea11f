// The cache resampler on its own, in this process (run on demand, make bench):
//  1. the time to design its prototype filter, which every cache decode that
//     changes the rate pays once at its start, per rate pair (median of 41),
//     with the filter's phases and taps per phase;
//  2. CPU time to resample 60 s of 16-bit stereo and mono to 16-bit at four
//     of the pairs, through Resampler (the cache filter) against libsoxr at
//     16-bit precision on the same samples, alternated, medians of the
//     rounds (argument 1, default 9).
#include <soxr.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "files/cache_filter.h"
#include "files/resampler.h"
#include "process_timing.h"

namespace {

// Reads the CPU clock of the calling thread only, so sleeps and the work of other threads do not
// count; the printed CPU times are this thread's alone.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Music-like 16-bit samples: a few partials with vibrato and some noise.
std::vector<int16_t> source(int rate, int channels, int seconds) {
    // The fixed seed gives the same samples for the same arguments, so both resamplers see
    // identical input.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.02);
    const size_t frames = static_cast<size_t>(rate) * static_cast<size_t>(seconds);
    std::vector<int16_t> x(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The fundamental swings 1% around 220 Hz five times a second, between about 217.8 and
        // 222.2 Hz.
        const double f = 220.0 * (1.0 + 0.01 * std::sin(2.0 * M_PI * 5.0 * t));
        for (int c = 0; c < channels; ++c) {
            double v = noise(random);
            // Six harmonics at 0.12/h sum to at most about 0.294, so the clamp only bites on rare
            // noise peaks; adding the channel index to the phase makes the stereo channels differ.
            for (int h = 1; h <= 6; ++h) v += 0.12 / h * std::sin(2.0 * M_PI * f * h * t + c);
            // Samples are interleaved, frame after frame, with the channels of one frame side by
            // side.
            x[i * channels + c] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
        }
    }
    return x;
}

double ours(const std::vector<int16_t>& in, int rateIn, int rateOut, int channels, size_t& made) {
    const double t0 = threadCpuSeconds();
    quavora::Resampler resampler;
    // Any rate pair the resampler refuses ends the whole run with status 1.
    if (!resampler.open(rateIn, rateOut, channels, quavora::Resampler::Output::s16, quavora::Resampler::Input::s16))
        std::exit(1);
    made = 0;
    // The sink discards the samples and only counts frames, so the timing covers resampling and
    // not storing the output.
    auto sink = [&](const void*, size_t frames) {
        made += frames;
        return true;
    };
    const size_t frames = in.size() / channels;
    // Input goes in blocks of 4096 frames with a shorter last one: 60 s at 44100 Hz is 2,646,000
    // frames, which is 645 full blocks and one of 4,080.
    for (size_t at = 0; at < frames; at += 4096)
        resampler.push(in.data() + at * channels, std::min<size_t>(4096, frames - at), sink);
    // Flushes what the filter still holds, so the frame count includes the tail and can be
    // compared with soxr's.
    resampler.finish(sink);
    return threadCpuSeconds() - t0;
}

double soxr16(const std::vector<int16_t>& in, int rateIn, int rateOut, int channels, size_t& made) {
    const double t0 = threadCpuSeconds();
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    // With dither off, 16-bit output carries no added noise, so runs are repeatable.
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, 0);
    // One thread for soxr keeps all its work on this thread's CPU clock.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t s = soxr_create(rateIn, rateOut, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (error != nullptr) std::exit(1);
    std::vector<int16_t> out(8192 * static_cast<size_t>(channels));
    const size_t frames = in.size() / channels;
    made = 0;
    size_t at = 0;
    for (;;) {
        const bool end = at >= frames;
        size_t used = 0, done = 0;
        // Each call fills at most 8192 output frames; `used` tells how much input was taken, and
        // `at` moves by that alone. Once input is spent, a null input asks soxr to drain, and the
        // loop stops on the first drain call that yields nothing.
        soxr_process(s, end ? nullptr : in.data() + at * channels, end ? 0 : std::min<size_t>(4096, frames - at), &used,
                     out.data(), 8192, &done);
        at += used;
        made += done;
        if (end && done == 0) break;
    }
    soxr_delete(s);
    return threadCpuSeconds() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    // A zero, negative or non-numeric argument still gives one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int pairs[][2] = {{44100, 48000}, {22050, 48000}, {32000, 48000}, {48000, 44100}, {96000, 48000},
                            {96000, 44100}, {88200, 48000}};
    std::printf("Design of the cache filter's prototype, per decode start: median of 41, ms\n");
    std::printf("  %14s %7s %5s %9s\n", "rates", "phases", "taps", "design");
    for (const auto& p : pairs) {
        std::vector<double> ms;
        int taps = 0;
        long up = 0;
        for (int i = 0; i < 41; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto f = quavora::designCacheFilter(p[0], p[1]);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (!f) std::exit(1);
            // Every design overwrites these, so the row shows the last design's phases and taps.
            taps = f->taps;
            up = f->up;
        }
        std::printf("  %6d->%-6d %7ld %5d %9.2f\n", p[0], p[1], up, taps, bench::median(ms));
    }
    std::printf("\nResampling 60 s of 16-bit audio to 16-bit, CPU s (this thread), medians of %d alternated rounds:\n"
                "the cache filter (Resampler) against libsoxr at 16-bit precision on the same samples\n",
                rounds);
    std::printf("  %14s %3s %8s %8s %6s\n", "rates", "ch", "ours", "soxr16", "ratio");
    // Only four of the pairs are timed: 44100->48000, 48000->44100, 96000->44100 and 88200->48000.
    for (const auto& p : {pairs[0], pairs[3], pairs[5], pairs[6]}) {
        for (int channels : {2, 1}) {
            // The source is built once per pair and channel count, outside the timed calls.
            const std::vector<int16_t> in = source(p[0], channels, 60);
            std::vector<double> a, b;
            size_t madeA = 0, madeB = 0;
            // Alternating the two puts clock or thermal drift on both alike.
            for (int r = 0; r < rounds; ++r) {
                a.push_back(ours(in, p[0], p[1], channels, madeA));
                b.push_back(soxr16(in, p[0], p[1], channels, madeB));
            }
            // A mismatch is only reported; the timings are still printed.
            if (madeA != madeB) std::fprintf(stderr, "frame counts differ: %zu against %zu\n", madeA, madeB);
            // A ratio above 1 means Resampler used more CPU than soxr.
            std::printf("  %6d->%-6d %3d %8.3f %8.3f %6.2f\n", p[0], p[1], channels, bench::median(a), bench::median(b),
                        bench::median(a) / bench::median(b));
        }
    }
    return 0;
}
