// The cache resampler's prototype filter, measured as designed (float
// coefficients): its response over every frequency up to half of L times the
// input rate, its symmetry and its phases' gains; and the equiripple design
// under it.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "files/cache_filter.h"
#include "files/equiripple.h"

namespace {

// |H(f)| of a filter at L times the input rate, normalised so that a phase
// summing to 1 gives 1, for f = k * L / size cycles per input sample,
// k = 0 .. size / 2, by a zero-padded FFT.
std::vector<double> magnitudes(const std::vector<float>& taps, long up, size_t size) {
    double* in = fftw_alloc_real(size);
    fftw_complex* out = fftw_alloc_complex(size / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(size), in, out, FFTW_ESTIMATE);
    for (size_t i = 0; i < size; ++i) in[i] = i < taps.size() ? taps[i] : 0.0;
    fftw_execute(plan);
    std::vector<double> m(size / 2 + 1);
    for (size_t k = 0; k < m.size(); ++k) m[k] = std::hypot(out[k][0], out[k][1]) / static_cast<double>(up);
    fftw_destroy_plan(plan);
    fftw_free(out);
    fftw_free(in);
    return m;
}

}  // namespace

// For each rate pair the cache decodes: within 0.02 dB of flat from 0 Hz to
// 0.907 of the lower Nyquist frequency (20 kHz at 44100 Hz), at least 96 dB
// down from the stop edge (1.04 of the source's Nyquist frequency raising the
// rate, the new Nyquist frequency lowering it) up to half the prototype's
// rate, linear phase (symmetric about the centre), and every phase summing
// to 1 within 1e-4 (a steady level keeps its value). Pairs with L of at most
// 4 are designed directly, the others through the interpolated design; L of
// 5 and 6 test that nothing folds back from the sampling at L times the rate.
TEST(CacheFilter, ResponseWithinBandsForEveryKindOfRatio) {
    struct Case {
        int rateIn;
        int rateOut;
        int mostTaps;  // per phase: what the speed of the cache decodes rests on
    };
    const Case cases[] = {
        {44100, 48000, 72}, {22050, 48000, 72}, {32000, 48000, 72}, {48000, 44100, 112}, {96000, 48000, 200},
        {8000, 48000, 72},  {11025, 44100, 72}, {24000, 48000, 72}, {40000, 48000, 72},  {48000, 40000, 128},
        {88200, 48000, 184}, {44100, 32000, 144}, {8000, 192000, 72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rateIn) + " -> " + std::to_string(c.rateOut));
        const auto f = quavora::designCacheFilter(c.rateIn, c.rateOut);
        ASSERT_TRUE(f.has_value());
        const double lowerNyquist = 0.5 * std::min(c.rateIn, c.rateOut) / c.rateIn;
        EXPECT_NEAR(f->pass, 0.907 * lowerNyquist, 1e-12);
        EXPECT_NEAR(f->stop, (c.rateOut > c.rateIn ? 1.04 : 1.0) * lowerNyquist, 1e-12);
        EXPECT_EQ(f->taps % 8, 0);
        EXPECT_LE(f->taps, c.mostTaps);
        ASSERT_EQ(f->prototype.size(), static_cast<size_t>(f->taps) * static_cast<size_t>(f->up));
        EXPECT_EQ(f->delay, (static_cast<long>(f->prototype.size()) - 1) / 2);
        for (long k = 1; k <= f->delay; ++k)
            ASSERT_EQ(f->prototype[static_cast<size_t>(f->delay + k)], f->prototype[static_cast<size_t>(f->delay - k)])
                << k;
        for (size_t k = static_cast<size_t>(2 * f->delay + 1); k < f->prototype.size(); ++k)
            EXPECT_EQ(f->prototype[k], 0.0f);
        for (long phase = 0; phase < f->up; ++phase) {
            double sum = 0.0;
            for (size_t k = static_cast<size_t>(phase); k < f->prototype.size(); k += static_cast<size_t>(f->up))
                sum += f->prototype[k];
            ASSERT_NEAR(sum, 1.0, 1e-4) << "phase " << phase;
        }
        // At least 16 points per 1 / length: the ripples' peaks are sampled
        // to well within their height.
        size_t size = 1;
        while (size < 16 * f->prototype.size()) size *= 2;
        const std::vector<double> m = magnitudes(f->prototype, f->up, size);
        double passWorst = 0.0, stopWorst = 0.0, stopWorstAt = 0.0;
        for (size_t k = 0; k < m.size(); ++k) {
            const double hz = static_cast<double>(k) * static_cast<double>(f->up) / static_cast<double>(size);
            if (hz <= f->pass) passWorst = std::max(passWorst, std::abs(20.0 * std::log10(m[k])));
            if (hz >= f->stop && m[k] > stopWorst) {
                stopWorst = m[k];
                stopWorstAt = hz;
            }
        }
        EXPECT_LE(passWorst, 0.02);
        EXPECT_LE(20.0 * std::log10(stopWorst), -96.0) << "at " << stopWorstAt << " cycles per input sample";
    }
}

// Ratios the cache resampler leaves to libsoxr: too many phases, no change
// of rate, and a fall by much more than 4 (too long a design).
TEST(CacheFilter, RefusesWhatItDoesNotServe) {
    EXPECT_FALSE(quavora::designCacheFilter(44100, 44101).has_value());
    EXPECT_FALSE(quavora::designCacheFilter(48000, 48000).has_value());
    EXPECT_FALSE(quavora::designCacheFilter(192000, 8000).has_value());
    EXPECT_FALSE(quavora::designCacheFilter(0, 48000).has_value());
}

// The Remez design meets its own figures between grid points too (nearly), levels
// its error (pass ripple / stop ripple = the weight asked for), keeps the
// gain at 0 Hz, and refuses impossible bands.
TEST(Equiripple, LevelledErrorAndReportedRipples) {
    struct Case {
        int length;
        double pass, stop, weight;
    };
    const Case cases[] = {{31, 0.1, 0.2, 1.0}, {101, 0.2, 0.25, 10.0}, {277, 0.11, 0.13, 158.0}, {61, 0.3, 0.4, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " taps, " + std::to_string(c.pass) + " .. " + std::to_string(c.stop));
        const quavora::EquirippleLowPass d = quavora::designEquirippleLowPass(c.length, c.pass, c.stop, c.weight);
        ASSERT_EQ(d.taps.size(), static_cast<size_t>(c.length));
        EXPECT_TRUE(d.converged);
        for (int k = 0; k < c.length; ++k) ASSERT_EQ(d.taps[k], d.taps[c.length - 1 - k]);
        EXPECT_NEAR(d.passRipple / d.stopRipple, c.weight, 0.01 * c.weight);
        double passWorst = 0.0, stopWorst = 0.0, dc = 0.0;
        for (double t : d.taps) dc += t;
        // The weighted error on a dense grid of each band (0 Hz weighted as
        // the design weights it).
        const int half = c.length / 2;
        std::vector<std::vector<double>> bands(2);
        const int points = 20000;
        for (int i = 0; i <= points; ++i) {
            const double f = 0.5 * i / points;
            if (f > c.pass && f < c.stop) continue;
            double a = 0.0;
            for (int n = 0; n < c.length; ++n) a += d.taps[n] * std::cos(2.0 * std::numbers::pi * f * (n - half));
            if (f <= c.pass) {
                passWorst = std::max(passWorst, std::abs(a - 1.0));
                bands[0].push_back(f == 0.0 ? 100.0 * (a - 1.0) : a - 1.0);
            } else {
                stopWorst = std::max(stopWorst, std::abs(a));
                bands[1].push_back(c.weight * a);
            }
        }
        // Its peaks that reach the levelled error, counted where the sign
        // changes from the last one.
        int alternations = 0;
        int lastSign = 0;
        for (const auto& e : bands) {
            for (size_t i = 0; i < e.size(); ++i) {
                const double v = std::abs(e[i]);
                const bool peak = (i == 0 || v >= std::abs(e[i - 1])) && (i + 1 == e.size() || v >= std::abs(e[i + 1]));
                const int sign = e[i] > 0.0 ? 1 : -1;
                if (peak && v >= 0.99 * d.passRipple && sign != lastSign) {
                    ++alternations;
                    lastSign = sign;
                }
            }
        }
        // The design's grid (8 points per extremal) finds the peaks to within 15 %.
        EXPECT_LE(passWorst, 1.15 * d.passRipple);
        EXPECT_LE(stopWorst, 1.15 * d.stopRipple);
        // Optimal (the alternation theorem): at least (length + 3) / 2 peaks.
        EXPECT_GE(alternations, (c.length + 3) / 2);
        EXPECT_LE(std::abs(dc - 1.0), 0.02 * d.passRipple);
    }
    EXPECT_TRUE(quavora::designEquirippleLowPass(30, 0.1, 0.2, 1.0).taps.empty());   // even length
    EXPECT_TRUE(quavora::designEquirippleLowPass(31, 0.2, 0.1, 1.0).taps.empty());   // stop below pass
    EXPECT_TRUE(quavora::designEquirippleLowPass(31, 0.1, 0.5, 1.0).taps.empty());   // no stop band
    EXPECT_TRUE(quavora::designEquirippleLowPass(31, 0.1, 0.2, 0.0).taps.empty());   // no weight
}
