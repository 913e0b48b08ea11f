// The McLeod detector, its gates and stability filter, and the offline analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "api/qx.h"
#include "capture/pitch_analysis.h"
#include "signals.h"

using quavora::PitchAnalysis;
using quavora::PitchEstimate;
using qxtest::sine;

namespace {

TEST(PitchTransform, ForwardThenInverseRestoresAndMatchesDirectDft) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<std::complex<double>> x(64);
    for (auto& c : x) c = {u(rng), u(rng)};
    auto y = x;
    PitchAnalysis::transform(y, false);
    for (int k = 0; k < 64; k += 7) {
        std::complex<double> sum = 0.0;
        for (int n = 0; n < 64; ++n) sum += x[n] * std::polar(1.0, -2.0 * std::numbers::pi * k * n / 64.0);
        EXPECT_NEAR(std::abs(y[k] - sum), 0.0, 1e-9) << "bin " << k;
    }
    PitchAnalysis::transform(y, true);
    for (int n = 0; n < 64; ++n) EXPECT_NEAR(std::abs(y[n] - x[n]), 0.0, 1e-12);
    std::vector<std::complex<double>> one{{3.0, 1.0}};
    PitchAnalysis::transform(one, true);
    EXPECT_EQ(one[0], std::complex<double>(3.0, 1.0)) << "a length of 1 is left as it is";
}

// The normalised square difference computed through the real FFT equals the
// one from the autocorrelation summed directly, lag by lag, for a window
// with several partials and noise (and for a window size below the live one).
TEST(PitchFind, NsdfMatchesTheDirectSum) {
    std::mt19937 rng(11);
    std::normal_distribution<double> g(0.0, 0.02);
    for (int n : {2048, 700}) {
        std::vector<float> x(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const double t = i / 24000.0;
            x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 196.0 * t) +
                                      0.2 * std::sin(2 * std::numbers::pi * 392.0 * t + 1.0) +
                                      0.1 * std::sin(2 * std::numbers::pi * 588.0 * t + 2.0) + g(rng));
        }
        PitchAnalysis a;
        float f = 0, c = 0;
        a.findPitch(x.data(), n, 24000.0f, f, c);
        ASSERT_EQ(a.nsdf.size(), static_cast<size_t>(n));
        std::vector<double> direct(static_cast<size_t>(n), 0.0);
        double r0 = 0.0;
        for (int j = 0; j < n; ++j) r0 += double(x[j]) * x[j];
        double q = 2.0 * r0;
        for (int t = 0; t < n && q > 0.0; ++t) {
            double r = 0.0;
            for (int j = 0; j + t < n; ++j) r += double(x[j]) * x[j + t];
            direct[t] = 2.0 * r / q;
            q -= double(x[t]) * x[t] + double(x[n - 1 - t]) * x[n - 1 - t];
        }
        double worst = 0.0;
        for (int t = 0; t < n - 2; ++t) worst = std::max(worst, std::fabs(a.nsdf[t] - direct[t]));
        EXPECT_LT(worst, 1e-9) << n << " samples";
        EXPECT_NEAR(69.0 + 12.0 * std::log2(f / 440.0), 69.0 + 12.0 * std::log2(196.0 / 440.0), 0.02) << n;
        EXPECT_GT(c, 0.95f) << n;
    }
}

TEST(PitchSample, A440AtMinus20DbfsIsMidi69WithHighClarity) {
    PitchAnalysis a;
    const auto x = sine(440.0, 0.1, 48000, 4096, 0.3);
    const PitchEstimate e = a.sample(x.data(), 4096, 48000, 0.9f, -45.0f);
    EXPECT_NEAR(e.midi, 69.0, 0.01);
    EXPECT_GT(e.clarity, 0.999f);
    EXPECT_NEAR(e.level, 0.1, 1e-3);
    EXPECT_EQ(a.nsdf.size(), 2048u) << "4096 samples at 48000 Hz are decimated to 2048";
}

TEST(PitchSample, At44100LiveWindowsAreDecimatedTo2048) {
    PitchAnalysis a;
    const auto x = sine(220.0, 0.1, 44100, 4096);
    const PitchEstimate e = a.sample(x.data(), 4096, 44100, 0.9f, -45.0f);
    EXPECT_NEAR(e.midi, 57.0, 0.01);
    EXPECT_EQ(a.nsdf.size(), 2048u);
    EXPECT_EQ(a.frame.size(), 4096u) << "FFT size";
    EXPECT_EQ(a.spectrum.size(), 2049u) << "bins of a real transform";
    // Below 32000 Hz nothing is decimated.
    const auto y = sine(220.0, 0.1, 22050, 2048);
    const PitchEstimate f = a.sample(y.data(), 2048, 22050, 0.9f, -45.0f);
    EXPECT_NEAR(f.midi, 57.0, 0.01);
    EXPECT_EQ(a.nsdf.size(), 2048u);
}

// Windows rejected or accepted without a pitch, in one table.
TEST(PitchSample, RejectionsAndOutOfRangePitches) {
    struct Case {
        const char* name;
        std::vector<float> x;
        bool clarityZero;  // rejected before or by detection
        float minClarity;  // when not rejected
        double level;      // expected level, < 0 to skip
    };
    std::vector<Case> cases;
    cases.push_back({"-50 dBFS under the -45 dB gate", sine(440.0, std::pow(10.0, -2.5), 48000, 4096), true, 0, 0.0031623});
    {
        auto x = sine(440.0, 1.0, 48000, 4096);  // peak 1.414: most samples clip at 1
        for (auto& v : x) v = std::clamp(v, -1.0f, 1.0f);
        cases.push_back({"clipped over 1 %", x, true, 0, -1});
    }
    cases.push_back({"silence", std::vector<float>(4096, 0.0f), true, 0, 0.0});
    cases.push_back({"30 Hz: no maximum inside the singing range", sine(30.0, 0.1, 48000, 4096), true, 0, -1});
    cases.push_back({"2000 Hz: above the singing range", sine(2000.0, 0.1, 48000, 4096), false, 0.95f, -1});
    {
        std::vector<float> x(4096, 0.1f);
        x[100] = std::nanf("");
        cases.push_back({"a NaN sample", x, true, 0, -1});
    }
    for (const Case& c : cases) {
        PitchAnalysis a;
        const PitchEstimate e = a.sample(c.x.data(), 4096, 48000, 0.9f, -45.0f);
        EXPECT_TRUE(std::isnan(e.midi)) << c.name;
        if (c.clarityZero) {
            EXPECT_EQ(e.clarity, 0.0f) << c.name;
        } else {
            EXPECT_GE(e.clarity, c.minClarity) << c.name;
        }
        if (c.level >= 0) {
            EXPECT_NEAR(e.level, c.level, 1e-5) << c.name;
        }
    }
}

TEST(PitchFind, ThirtyHertzIsRestrictedToTheSingingRangeAndFindsNothing) {
    PitchAnalysis a;
    const auto x = sine(30.0, 0.1, 24000, 2048);
    float f = -1, c = -1;
    a.findPitch(x.data(), 2048, 24000.0f, f, c);
    EXPECT_TRUE(a.rangeLimited);
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(c, 0.0f);
    ASSERT_FALSE(a.maxima.empty());
    for (int lag : a.maxima) EXPECT_GT(lag, 24000 * 0.02) << "every maximum lies below 50 Hz";
}

// A signal whose strongest period (40 Hz, below the range) repeats a weaker
// in-range period (`hz`, a multiple of 40): the pick is restricted to the
// range and the reading is weak (the repeating noise pulls it by a fraction
// of a semitone).
std::vector<float> weakInRange(double hz, int rate, int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    const int period = rate / 40;
    std::vector<double> noise(static_cast<size_t>(period));
    for (auto& v : noise) v = g(rng);
    std::vector<float> x(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        x[static_cast<size_t>(i)] = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * hz * i / rate) +
                                                       0.04 * noise[static_cast<size_t>(i % period)]);
    }
    return x;
}

TEST(PitchSample, WeakRangeLimitedReadingsNeedFifteenStableWindowsBefore) {
    const int rate = 24000;
    PitchAnalysis a;
    const auto x = weakInRange(200.0, rate, 2048, 1);
    // The first window shows what kind of reading this is.
    PitchEstimate e = a.sample(x.data(), 2048, rate, 0.9f, -45.0f);
    ASSERT_TRUE(a.rangeLimited) << "the fixture must put the best lag below 50 Hz";
    ASSERT_GE(e.clarity, 0.6f);
    ASSERT_LT(e.clarity, 0.9f);
    EXPECT_TRUE(std::isnan(e.midi));
    // Windows 2..15 stay NaN, the 16th reports the pitch.
    for (int i = 2; i <= 15; ++i) {
        e = a.sample(x.data(), 2048, rate, 0.9f, -45.0f);
        EXPECT_TRUE(std::isnan(e.midi)) << "window " << i;
    }
    e = a.sample(x.data(), 2048, rate, 0.9f, -45.0f);
    EXPECT_NEAR(e.midi, 69.0 + 12.0 * std::log2(200.0 / 440.0), 0.3);
    EXPECT_EQ(a.historyCount, 16);

    // A weak window three semitones away from the 15 before it is not reported.
    const auto y = weakInRange(240.0, rate, 2048, 2);
    e = a.sample(y.data(), 2048, rate, 0.9f, -45.0f);
    ASSERT_TRUE(a.rangeLimited);
    ASSERT_LT(e.clarity, 0.9f);
    EXPECT_TRUE(std::isnan(e.midi));
    EXPECT_NEAR(a.history[15], 69.0 + 12.0 * std::log2(240.0 / 440.0), 0.3) << "it still enters the history";

    // A rejected window (silence) resets the count: 15 more windows are needed.
    const std::vector<float> quiet(2048, 0.0f);
    a.sample(quiet.data(), 2048, rate, 0.9f, -45.0f);
    EXPECT_EQ(a.historyCount, 0);
    for (int i = 1; i <= 15; ++i) {
        e = a.sample(x.data(), 2048, rate, 0.9f, -45.0f);
        EXPECT_TRUE(std::isnan(e.midi)) << "window " << i << " after the reset";
    }
    e = a.sample(x.data(), 2048, rate, 0.9f, -45.0f);
    EXPECT_FALSE(std::isnan(e.midi));
}

TEST(PitchOffline, HopOf20MsOverOneSecondGives46Values) {
    auto x = sine(440.0, 0.1, 48000, 48000);
    std::vector<float> out(100, -1.0f);
    EXPECT_EQ(qx_analyze_pitch(x.data(), 48000, 48000, out.data(), 100, 0.02, 0.9f, -45.0f), 46);
    for (int i = 0; i < 46; ++i) EXPECT_NEAR(out[i], 69.0f, 0.01f) << i;
    EXPECT_EQ(out[46], -1.0f);
    // maxOut limits the count; 2048-sample windows below 32000 Hz.
    EXPECT_EQ(qx_analyze_pitch(x.data(), 48000, 48000, out.data(), 5, 0.02, 0.9f, -45.0f), 5);
    auto y = sine(440.0, 0.1, 16000, 16000);
    EXPECT_EQ(qx_analyze_pitch(y.data(), 16000, 16000, out.data(), 100, 0.1, 0.9f, -45.0f), 9);  // starts 0..12800
    // Refusals and too little audio.
    EXPECT_EQ(qx_analyze_pitch(nullptr, 48000, 48000, out.data(), 100, 0.02, 0.9f, -45.0f), 0);
    EXPECT_EQ(qx_analyze_pitch(x.data(), 48000, 0, out.data(), 100, 0.02, 0.9f, -45.0f), 0);
    EXPECT_EQ(qx_analyze_pitch(x.data(), 48000, 48000, out.data(), 100, 0.0, 0.9f, -45.0f), 0);
    EXPECT_EQ(qx_analyze_pitch(x.data(), 48000, 48000, out.data(), 100, std::nan(""), 0.9f, -45.0f), 0);
    EXPECT_EQ(qx_analyze_pitch(x.data(), 48000, 48000, out.data(), 0, 0.02, 0.9f, -45.0f), 0);
    EXPECT_EQ(qx_analyze_pitch(x.data(), 4095, 48000, out.data(), 100, 0.02, 0.9f, -45.0f), 0);
    EXPECT_EQ(qx_analyze_pitch(x.data(), 4096, 48000, out.data(), 100, 0.02, 0.9f, -45.0f), 1);
    EXPECT_EQ(qx_analyze_pitch(x.data(), 48000, 48000, out.data(), 100, 1e300, 0.9f, -45.0f), 1);
}

}  // namespace
