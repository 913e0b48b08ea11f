// The McLeod detector, its gates and stability filter, voicing across windows
// (weak steady pitches, the end of a note, octave decisions), and the offline analysis.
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

namespace {

constexpr int kRate = 48000;
constexpr int kWindow = 4096;
constexpr int kHop = 480;

// A tone with three harmonics whose amplitude at each sample is gain(seconds).
template <typename Gain>
std::vector<float> tone(double hz, double seconds, Gain gain) {
    std::vector<float> x(static_cast<size_t>(seconds * kRate));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double w = 2.0 * std::numbers::pi * hz * t;
        x[i] = static_cast<float>(gain(t) * (std::sin(w) + 0.5 * std::sin(2 * w + 0.3) + 0.3 * std::sin(3 * w + 1.1)));
    }
    return x;
}

// Every window of x at the offline hop through one analyser, as qx_analyze_pitch runs it.
std::vector<PitchEstimate> analyse(const std::vector<float>& x, float clarity = 0.9f) {
    PitchAnalysis a;
    std::vector<PitchEstimate> out;
    for (size_t start = 0; start + kWindow <= x.size(); start += kHop)
        out.push_back(a.sample(x.data() + start, kWindow, kRate, clarity, -45.0f));
    return out;
}

}  // namespace

// The end of a note: a release fading at 80 dB/s stops being read once it is
// 12 dB below the note while it is still clear and above the gate; a sung
// diminuendo (10 dB/s, 15 dB in all) is read to its end.
TEST(PitchVoicing, ADecayingTailIsNotReadButASungFadeIs) {
    const double held = 0.6;
    const auto note = tone(220.0, held + 0.6, [&](double t) {
        return 0.3 * (t < held ? 1.0 : std::pow(10.0, -80.0 * (t - held) / 20.0));
    });
    const auto e = analyse(note);
    const size_t release = static_cast<size_t>(held * kRate);
    int tailWindows = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        const size_t start = i * kHop;
        if (start + kWindow <= release) {
            EXPECT_NEAR(e[i].midi, 57.0f, 0.05f) << "held, window " << i;
        } else if (start >= release + static_cast<size_t>(0.2 * kRate) && 20.0 * std::log10(e[i].level) > -44.0) {
            // 16 dB or more into the release: clear and loud enough for a reading, yet not read.
            ++tailWindows;
            EXPECT_GE(e[i].clarity, 0.9f) << i;
            EXPECT_TRUE(std::isnan(e[i].midi)) << "tail, window " << i;
        }
    }
    EXPECT_GE(tailWindows, 10) << "the fixture must hold tail windows above the gate";

    const auto fade = tone(220.0, 1.8, [](double t) { return 0.15 * std::pow(10.0, -10.0 * std::max(0.0, t - 0.3) / 20.0); });
    const auto f = analyse(fade);
    for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i].midi, 57.0f, 0.05f) << "fade, window " << i;

    // A new attack on the same pitch after the tail is read again as soon as
    // half a window holds it.
    auto again = note;
    const auto second = tone(220.0, 0.5, [](double) { return 0.3; });
    again.insert(again.end(), second.begin(), second.end());
    const auto g = analyse(again);
    const size_t attack = note.size();
    for (size_t i = 0; i < g.size(); ++i) {
        if (i * kHop + kWindow / 2 >= attack) {
            EXPECT_NEAR(g[i].midi, 57.0f, 0.05f) << "second attack, window " << i;
        }
    }
}

// A steady pitch less clear than the threshold (an ensemble, a breathy or
// bowed attack: here a tone in noise, clarity about 0.75) is read from the
// third window of steady pitch on; noise alone, at the same level, never is.
TEST(PitchVoicing, ASteadyPitchBelowTheClarityThresholdIsReadNoiseIsNot) {
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0.0, 0.047);
    auto noisy = tone(196.0, 0.6, [](double) { return 0.1; });
    std::vector<float> noise(noisy.size());
    for (size_t i = 0; i < noisy.size(); ++i) {
        noise[i] = static_cast<float>(g(rng) * 1.6);
        noisy[i] += static_cast<float>(g(rng));
    }
    const auto e = analyse(noisy);
    ASSERT_GT(e.size(), 40u);
    int read = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        ASSERT_GE(e[i].clarity, 0.55f) << "the fixture's clarity, window " << i;
        ASSERT_LT(e[i].clarity, 0.9f) << "the fixture's clarity, window " << i;
        if (i < 2) {
            EXPECT_TRUE(std::isnan(e[i].midi)) << "no steady pitch yet, window " << i;
        } else if (!std::isnan(e[i].midi)) {
            ++read;
            EXPECT_NEAR(e[i].midi, 55.0f, 0.3f) << i;
        }
    }
    EXPECT_GE(read, static_cast<int>(e.size()) - 3);
    for (const PitchEstimate& n : analyse(noise)) EXPECT_TRUE(std::isnan(n.midi));

    // Only a little below the threshold: with the threshold more than 0.35
    // above every window's clarity, nothing is read.
    for (const PitchEstimate& s : analyse(noisy, 1.25f)) EXPECT_TRUE(std::isnan(s.midi));
}

// Octave decisions look at the note before: a weak fundamental under a strong
// second partial puts the octave above within 90 % of the best maximum, less
// clear than the threshold (0.95 here); after a window of the same note read
// at its pitch, the reading stays there. A clean leap up an octave is
// followed at once.
TEST(PitchVoicing, AnOctaveSlipWithinANoteIsHeldAndALeapIsFollowed) {
    auto partials = [](double hz, double first) {
        std::vector<float> x(kWindow);
        for (int i = 0; i < kWindow; ++i) {
            const double w = 2.0 * std::numbers::pi * hz * i / kRate;
            x[static_cast<size_t>(i)] = static_cast<float>(0.1 * (first * std::sin(w) + std::sin(2 * w + 0.4)));
        }
        return x;
    };
    const auto full = partials(196.0, 0.8);
    const auto weak = partials(196.0, 0.2);
    {
        PitchAnalysis a;
        const PitchEstimate e = a.sample(weak.data(), kWindow, kRate, 0.9f, -45.0f);
        ASSERT_NEAR(e.midi, 67.0f, 0.1f) << "the fixture alone reads the octave above";
        ASSERT_LT(e.clarity, 0.95f);
    }
    PitchAnalysis a;
    EXPECT_NEAR(a.sample(full.data(), kWindow, kRate, 0.95f, -45.0f).midi, 55.0f, 0.05f);
    const PitchEstimate held = a.sample(weak.data(), kWindow, kRate, 0.95f, -45.0f);
    EXPECT_NEAR(held.midi, 55.0f, 0.05f);
    EXPECT_GT(held.clarity, 0.95f);

    const auto leap = tone(392.0, 0.1, [](double) { return 0.1; });
    EXPECT_NEAR(a.sample(leap.data(), kWindow, kRate, 0.95f, -45.0f).midi, 67.0f, 0.05f);

    // At the threshold 0.9 the octave above is clear enough to be taken as a new note.
    PitchAnalysis c;
    EXPECT_NEAR(c.sample(full.data(), kWindow, kRate, 0.9f, -45.0f).midi, 55.0f, 0.05f);
    EXPECT_NEAR(c.sample(weak.data(), kWindow, kRate, 0.9f, -45.0f).midi, 67.0f, 0.1f);
}
