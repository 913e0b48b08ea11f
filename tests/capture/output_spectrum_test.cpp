// The output spectrum meter and the input level.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "engine/engine.h"
#include "signals.h"

using quavora::Engine;

namespace {

// Feeds `frames` stereo frames of a full-scale sine through the render hook.
void feedSine(Engine& e, double hz, int frames, int64_t& phase) {
    // Interleaved stereo: two floats per frame, both channels holding the same sample.
    std::vector<float> stereo(2 * static_cast<size_t>(frames));
    // The phase counter lives in the caller, so consecutive calls continue one unbroken sine
    // rather than restarting it at zero.
    for (int i = 0; i < frames; ++i, ++phase) {
        const float v = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * phase / e.sampleRate()));
        stereo[2 * i] = stereo[2 * i + 1] = v;
    }
    // Feed takes a frame count, not a float count, so `frames` here covers 2 × frames values.
    e.spectrum().feed(stereo.data(), frames);
}

TEST(Spectrum, NothingPlayedGivesZeros) {
    qx_handle h = qx_create(48000);
    std::vector<float> out(1024, -1.0f);
    // With nothing fed, a request still returns all 1024 values, every one zero.
    EXPECT_EQ(qx_spectrum(h, out.data(), 1024), 1024);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(qx_mic_level(h), 0.0f) << "microphone off";
    qx_destroy(h);
    // After destroy, a null handle yields a count of 0 and a level of 0.
    EXPECT_EQ(qx_spectrum(0, out.data(), 1024), 0);
    EXPECT_EQ(qx_mic_level(0), 0.0f);
}

TEST(Spectrum, OneKilohertzRisesToOneNearBin43AndSmoothsPerRequest) {
    qx_handle h = qx_create(48000);
    Engine& e = *quavora::liveEngine(h);
    int64_t phase = 0;
    for (int i = 0; i < 10; ++i) feedSine(e, 1000.0, 480, phase);  // 4800 frames, more than the ring
    EXPECT_EQ(e.spectrum().framesFed(), 4800);

    std::vector<float> out(1024);
    ASSERT_EQ(qx_spectrum(h, out.data(), 1024), 1024);
    // After one request the smoothed bin has moved 20 % of the way from zero, so it holds 0.2 ×
    // target; the target is therefore firstPeak / 0.2.
    const float firstPeak = e.spectrum().smoothedBins()[43];
    // The ring did not change: each request moves 20 % of the remaining way.
    for (int r = 2; r <= 30; ++r) {
        qx_spectrum(h, out.data(), 1024);
        if (r == 2) {
            // The second request gives 0.2T + 0.2 × (T − 0.2T) = 0.36T, which is 1.8 × firstPeak.
            EXPECT_NEAR(e.spectrum().smoothedBins()[43], firstPeak * 1.8f, firstPeak * 1e-4f);
        }
    }
    const float target = firstPeak / 0.2f;
    // After 30 requests the remaining gap is 0.8^30 of the target, about 0.12 %.
    EXPECT_NEAR(e.spectrum().smoothedBins()[43], target * (1.0f - std::pow(0.8f, 30.0f)), target * 1e-3f);
    EXPECT_EQ(out[43], 1.0f);
    // 1000 Hz falls between bins 42 and 43 (1000 × 2048 / 48000 ≈ 42.7), so both bins read the
    // normalised peak of 1.
    EXPECT_EQ(out[42], 1.0f);
    for (int k : {0, 5, 200, 500, 1000}) EXPECT_LT(out[k], 0.5f) << "bin " << k;

    // Feeding silence brings the level down again over the following requests.
    std::vector<float> silence(2 * 4096, 0.0f);
    // 4096 silent frames push the sine out of the ring entirely.
    e.spectrum().feed(silence.data(), 4096);
    for (int r = 0; r < 40; ++r) qx_spectrum(h, out.data(), 1024);
    EXPECT_LT(out[43], 0.5f);
    qx_destroy(h);
}

TEST(Spectrum, CountLimitsTheValuesButNotTheSmoothing) {
    qx_handle h = qx_create(48000);
    Engine& e = *quavora::liveEngine(h);
    int64_t phase = 0;
    feedSine(e, 1000.0, 4096, phase);
    std::vector<float> out(2000, -1.0f);
    EXPECT_EQ(qx_spectrum(h, out.data(), 2000), 1024);
    EXPECT_EQ(out[1024], -1.0f) << "nothing written past 1024 values";

    std::vector<float> before(e.spectrum().smoothedBins());
    std::vector<float> ten(12, -1.0f);
    EXPECT_EQ(qx_spectrum(h, ten.data(), 10), 10);
    EXPECT_EQ(ten[10], -1.0f);
    int moved = 0;
    // Only bins from 10 upward are compared; none of them were written to `ten`, so any change
    // comes from smoothing alone.
    for (int k = 10; k < 1024; ++k) moved += e.spectrum().smoothedBins()[k] != before[k];
    EXPECT_GT(moved, 1000) << "every bin is smoothed, however few values are asked for";
    EXPECT_EQ(qx_spectrum(h, ten.data(), 0), 0);
    EXPECT_EQ(qx_spectrum(h, ten.data(), -3), 0);
    qx_destroy(h);
}

TEST(Spectrum, FftMatchesADirectTransform) {
    std::vector<std::complex<float>> x(32);
    for (int i = 0; i < 32; ++i) x[i] = {std::cos(0.3f * i * i), 0.5f * std::sin(0.7f * i)};
    auto y = x;
    quavora::Spectrum::fft(y);
    for (int k = 0; k < 32; ++k) {
        std::complex<double> sum = 0.0;
        for (int n = 0; n < 32; ++n) {
            // The reference is a direct DFT in double precision; the 1e-4 tolerance absorbs float
            // rounding in the FFT.
            sum += std::complex<double>(x[n]) * std::polar(1.0, -2.0 * std::numbers::pi * k * n / 32.0);
        }
        EXPECT_NEAR(std::abs(std::complex<double>(y[k]) - sum), 0.0, 1e-4) << k;
    }
}

TEST(Spectrum, WindowIsThePeriodicBlackman) {
    quavora::Spectrum s;
    // The periodic Blackman window is 0.42 − 0.5cos(2πn/2048) + 0.08cos(4πn/2048): at n = 0 it
    // gives 0.42 − 0.5 + 0.08 = 0, and at n = 1024 it gives 1.
    EXPECT_NEAR(s.windowAt(0), 0.0f, 1e-6f);
    EXPECT_NEAR(s.windowAt(1024), 1.0f, 1e-6f);
    EXPECT_NEAR(s.windowAt(512), 0.42 - 0.5 * std::cos(std::numbers::pi / 2) + 0.08 * std::cos(std::numbers::pi), 1e-6);
    EXPECT_EQ(s.windowAt(1), s.windowAt(2047)) << "periodic: symmetric about 1024";
}

}  // namespace
