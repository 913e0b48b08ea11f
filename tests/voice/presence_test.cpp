// The presence processor on its own: the mix ramp, the fade around a change of
// style, silence, the untouched dry path, the echo delay, and the filters of
// every style against their design formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "voice/presence.h"

using quavora::Biquad;
using quavora::kVoiceStyles;
using quavora::Presence;

namespace {

constexpr int kRate = 48000;

// A presence processor with a take's echo line (half a second).
Presence withTakeLine(int rate = kRate) {
    Presence p(rate);
    std::vector<float> line(static_cast<size_t>(rate / 2), 0.0f);
    p.useDelayLine(line);
    return p;
}

// |H| in dB of a section at `hz`, from its coefficients.
double responseDb(const Biquad& s, double hz, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / rate);
    const std::complex<double> z2 = z1 * z1;
    return 20.0 * std::log10(std::abs((s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2)));
}

// |H| in dB of a section at `hz`, measured by running a sine through it.
double measuredDb(Biquad s, double hz, double rate) {
    const int settle = static_cast<int>(rate), length = static_cast<int>(rate);
    double in = 0, out = 0;
    for (int i = 0; i < settle + length; ++i) {
        const double x = std::sin(2.0 * M_PI * hz * i / rate);
        const double y = s.process(x);
        if (i >= settle) {
            in += x * x;
            out += y * y;
        }
    }
    return 10.0 * std::log10(out / in);
}

std::vector<float> noise(int n, unsigned seed, float amplitude = 0.3f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = d(rng);
    return x;
}

TEST(Presence, AmountZeroLeavesTheInputExactAndTheStateUntouched) {
    Presence p = withTakeLine();
    p.request(3, 0.5);
    p.apply(3);
    const std::vector<float> x = noise(kRate, 1);
    for (float v : x) ASSERT_EQ(p.process(v, 0.0f), v);
    for (float v : x) ASSERT_EQ(p.process(v, std::nanf("")), v) << "NaN counts as 0";
    for (float v : x) ASSERT_EQ(p.process(v, -1.0f), v);
    EXPECT_EQ(p.wet(), 0.0);
    EXPECT_EQ(p.envelope(), 0.0);
    for (float d : p.delayLine()) ASSERT_EQ(d, 0.0f);
}

TEST(Presence, SilenceStaysSilentAtFullAmount) {
    for (int style = 0; style < Presence::kStyles; ++style) {
        Presence p = withTakeLine();
        p.request(style, 0.0);
        for (int i = 0; i < kRate; ++i) ASSERT_EQ(p.process(0.0f, 1.0f), 0.0f) << "style " << style << " sample " << i;
        EXPECT_EQ(p.wet(), 1.0);
    }
}

TEST(Presence, MixReachesOneAfterTenMilliseconds) {
    for (int rate : {44100, 48000}) {
        Presence p = withTakeLine(rate);
        const std::vector<float> x = noise(rate, 2);
        const int tenMs = rate / 100;
        for (int i = 0; i < tenMs - 5; ++i) p.process(x[static_cast<size_t>(i)], 1.0f);
        EXPECT_LT(p.wet(), 1.0) << rate;
        EXPECT_NEAR(p.wet(), (tenMs - 5) * 100.0 / rate, 1e-9);
        for (int i = tenMs - 5; i <= tenMs; ++i) p.process(x[static_cast<size_t>(i)], 1.0f);
        EXPECT_EQ(p.wet(), 1.0) << rate;
        // An amount above 1 counts as 1; a lower amount ramps down to it.
        p.process(0.1f, 1.7f);
        EXPECT_EQ(p.wet(), 1.0);
        for (int i = 0; i < tenMs; ++i) p.process(x[static_cast<size_t>(i)], 0.5f);
        EXPECT_EQ(p.wet(), 0.5);
    }
}

TEST(Presence, StyleChangeDuringAToneFadesOutAndBackWithinTenMillisecondsEach) {
    Presence p = withTakeLine();
    auto tone = [](int i) { return static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * i / kRate)); };
    int i = 0;
    float last = 0.0f, steadyJump = 0.0f;
    for (; i < kRate / 2; ++i) {
        const float y = p.process(tone(i), 1.0f);
        if (i > kRate / 4) steadyJump = std::max(steadyJump, std::fabs(y - last));
        last = y;
    }
    ASSERT_EQ(p.wet(), 1.0);
    ASSERT_EQ(p.appliedStyle(), 0);

    p.request(4, 0.0);
    int faded = -1, back = -1;
    float jump = 0.0f;
    for (int n = 0; n < 2000; ++n, ++i) {
        const float y = p.process(tone(i), 1.0f);
        jump = std::max(jump, std::fabs(y - last));
        last = y;
        if (faded < 0 && p.appliedStyle() == 4) faded = n;
        if (faded >= 0 && back < 0 && p.wet() == 1.0) back = n;
    }
    // The old style fades to dry in 480 samples; the new one is applied at the
    // next sample and fades in over 480 more.
    EXPECT_GE(faded, 470);
    EXPECT_LE(faded, 481);
    EXPECT_GE(back - faded, 470);
    EXPECT_LE(back - faded, 481);
    EXPECT_TRUE(p.bandOn());
    EXPECT_LT(jump, 2.0f * steadyJump) << "no click while the style changes";
}

TEST(Presence, EchoDelayFollowsTheBeatFoldedIntoAQuarterToHalfSecond) {
    struct Case {
        double beat;
        int samples;
    };
    for (const Case& c : {Case{0.6, 14400}, Case{0.2, 19200}, Case{0.0, 15360}, Case{0.5, 24000}, Case{0.005, 15360},
                          Case{1.3, 15600}, Case{INFINITY, 15360}}) {
        Presence p = withTakeLine();
        p.request(3, c.beat);
        p.apply(3);
        EXPECT_TRUE(p.echoOn());
        EXPECT_EQ(p.delayLength(), c.samples) << "beat " << c.beat;
    }
    // A pending beat is taken up once the effect has faded out.
    Presence p = withTakeLine();
    p.request(3, 0.0);
    for (int i = 0; i < 1000; ++i) p.process(0.1f, 1.0f);
    p.request(3, 0.6);
    for (int i = 0; i < 470; ++i) p.process(0.1f, 1.0f);
    EXPECT_EQ(p.delayLength(), 15360) << "still fading out";
    for (int i = 0; i < 20; ++i) p.process(0.1f, 1.0f);
    EXPECT_EQ(p.delayLength(), 14400);

    // The echo of an empty slot (a line of one sample) stays off.
    Presence empty(kRate);
    empty.request(3, 0.5);
    empty.apply(3);
    EXPECT_FALSE(empty.echoOn());
    EXPECT_EQ(empty.delayLength(), 1);
}

TEST(Presence, LowCutRemovesADirectCurrent) {
    Presence p = withTakeLine();
    float y = 0.0f;
    for (int i = 0; i < kRate; ++i) y = p.process(0.2f, 1.0f);
    EXPECT_LT(std::fabs(y), 1e-4f);
}

TEST(Presence, StylesOutsideTheTableAreClamped) {
    Presence a(kRate), b(kRate);
    a.apply(9);
    b.apply(4);
    EXPECT_EQ(a.appliedStyle(), 4);
    EXPECT_EQ(a.peak1().b0, b.peak1().b0);
    EXPECT_EQ(a.bandLow().a1, b.bandLow().a1);
    a.apply(-1);
    b.apply(0);
    EXPECT_EQ(a.appliedStyle(), 0);
    EXPECT_EQ(a.peak2().b1, b.peak2().b1);
    a.request(12, 0.0);
    EXPECT_EQ(a.requestedStyle(), 4);
}

// The cookbook designs meet their defining values: a peaking equaliser its
// gain at its centre and 0 dB at DC and Nyquist; a high shelf 0 dB at DC, its
// gain at Nyquist and half of it at its corner; the Butterworth high- and
// low-pass -3 dB at their edge and 0 dB in their pass band.
TEST(Presence, FiltersOfEveryStyleMeetTheirDesignFormulas) {
    const double half = 20.0 * std::log10(std::sqrt(0.5));
    for (int rate : {44100, 48000, 16000}) {
        const double nyquist = rate / 2.0;
        const double fmax = 0.45 * rate;
        for (int style = 0; style < Presence::kStyles; ++style) {
            const auto& row = kVoiceStyles[static_cast<size_t>(style)];
            Presence p(rate);
            p.apply(style);
            SCOPED_TRACE("rate " + std::to_string(rate) + " style " + std::to_string(style));
            const double f1 = std::min(fmax, row.peak1Hz), f2 = std::min(fmax, row.peak2Hz);
            EXPECT_NEAR(responseDb(p.peak1(), f1, rate), row.peak1Db, 1e-9);
            EXPECT_NEAR(responseDb(p.peak1(), 0.0, rate), 0.0, 1e-9);
            EXPECT_NEAR(responseDb(p.peak1(), nyquist, rate), 0.0, 1e-6);
            EXPECT_NEAR(responseDb(p.peak2(), f2, rate), row.peak2Db, 1e-9);
            EXPECT_NEAR(measuredDb(p.peak2(), f2, rate), row.peak2Db, 0.02);
            EXPECT_EQ(p.shelfOn(), row.shelfDb != 0.0);
            if (p.shelfOn()) {
                const double fs = std::min(fmax, row.shelfHz);
                EXPECT_NEAR(responseDb(p.shelf(), 0.0, rate), 0.0, 1e-9);
                EXPECT_NEAR(responseDb(p.shelf(), nyquist, rate), row.shelfDb, 1e-6);
                EXPECT_NEAR(responseDb(p.shelf(), fs, rate), row.shelfDb / 2.0, 1e-9);
                EXPECT_NEAR(measuredDb(p.shelf(), fs, rate), row.shelfDb / 2.0, 0.02);
            }
            EXPECT_EQ(p.bandOn(), row.bandLowHz > 0.0);
            if (p.bandOn()) {
                EXPECT_NEAR(responseDb(p.bandLow(), row.bandLowHz, rate), half, 1e-9);
                EXPECT_NEAR(responseDb(p.bandLow(), nyquist, rate), 0.0, 1e-6);
                EXPECT_NEAR(measuredDb(p.bandLow(), row.bandLowHz, rate), half, 0.02);
                EXPECT_NEAR(responseDb(p.bandHigh(), std::min(fmax, row.bandHighHz), rate), half, 1e-9);
                EXPECT_NEAR(responseDb(p.bandHigh(), 0.0, rate), 0.0, 1e-9);
            }
            // The one-pole low cut at the style's frequency.
            EXPECT_NEAR(p.lowCutCoef(), std::exp(-2.0 * M_PI * row.lowCutHz / rate), 1e-15);
        }
    }
}

}  // namespace
