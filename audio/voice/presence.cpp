/*
 * Designs the second-order filters and configures the presence chain from one row of the style
 * table. Each design function builds unnormalised cookbook coefficients and divides them by a0, so
 * Biquad::process can run with a0 = 1. apply caps the filter frequencies below Nyquist, derives
 * the saturation, compressor and echo constants, then clears all state. request only records what
 * is wanted; the inline process applies it once the effect has faded out.
 */
#include "voice/presence.h"

#include <algorithm>
#include <cmath>

namespace quavora {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kButterworthAlpha = 0.7071067811865475;  // sin(w0) / (2 Q) with Q = 1/sqrt(2), per sin(w0)

// Every coefficient is divided by a0 and a0 itself is dropped, which is the form Biquad::process
// expects.
Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    Biquad s;
    s.b0 = b0 / a0;
    s.b1 = b1 / a0;
    s.b2 = b2 / a0;
    s.a1 = a1 / a0;
    s.a2 = a2 / a0;
    return s;
}

}  // namespace

Biquad peakingEq(double rate, double hz, double gainDb, double q) {
    // A is the square root of the linear gain, so the peak reaches the full gainDb: +6 dB gives A
    // ≈ 1.41.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = kTwoPi * hz / rate;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double c = std::cos(w0);
    return normalised(1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
}

Biquad highShelf(double rate, double hz, double gainDb) {
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = kTwoPi * hz / rate;
    const double c = std::cos(w0);
    const double twoRootAAlpha = std::sqrt(2.0) * std::sqrt(a) * std::sin(w0);
    return normalised(a * ((a + 1.0) + (a - 1.0) * c + twoRootAAlpha), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                      a * ((a + 1.0) + (a - 1.0) * c - twoRootAAlpha), (a + 1.0) - (a - 1.0) * c + twoRootAAlpha,
                      2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - twoRootAAlpha);
}

Biquad highPass(double rate, double hz) {
    const double w0 = kTwoPi * hz / rate;
    const double alpha = std::sin(w0) * kButterworthAlpha;
    const double c = std::cos(w0);
    return normalised((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

Biquad lowPass(double rate, double hz) {
    const double w0 = kTwoPi * hz / rate;
    const double alpha = std::sin(w0) * kButterworthAlpha;
    const double c = std::cos(w0);
    return normalised((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

Presence::Presence(int rate)
    : rate_(rate),
      releaseCoef_(std::exp(-10.0 / rate)),
      powerCoef_(std::exp(-2.5 / rate)),
      rampStep_(100.0 / rate),
      delay_(1, 0.0f) {
    apply(0);
}

void Presence::apply(int style) {
    const int s = std::clamp(style, 0, kStyles - 1);
    const VoiceStyle& row = kVoiceStyles[static_cast<size_t>(s)];
    // Capping frequencies at 0.45 of the rate keeps w0 short of pi: at a 16000 Hz rate, the bright
    // style's 9500 Hz shelf moves to 7200 Hz.
    const double fmax = 0.45 * rate_;
    appliedStyle_ = s;
    // One-pole coefficient exp(-2π fc / rate): 75 Hz at 48000 Hz gives about 0.990.
    lowCutCoef_ = std::exp(-kTwoPi * row.lowCutHz / rate_);
    peak1_ = peakingEq(rate_, std::min(fmax, row.peak1Hz), row.peak1Db, row.peak1Q);
    peak2_ = peakingEq(rate_, std::min(fmax, row.peak2Hz), row.peak2Db, row.peak2Q);
    shelfOn_ = row.shelfDb != 0.0;
    if (shelfOn_) shelf_ = highShelf(rate_, std::min(fmax, row.shelfHz), row.shelfDb);
    bandOn_ = row.bandLowHz > 0.0;
    if (bandOn_) {
        bandLow_ = highPass(rate_, std::min(fmax, row.bandLowHz));
        bandHigh_ = lowPass(rate_, std::min(fmax, row.bandHighHz));
    }
    drive_ = row.drive;
    // process divides tanh(driveGain * v) by driveGain: a drive of 0.35 gives 3.1 and a drive of
    // 0.8 gives 5.8.
    driveGain_ = 1.0 + 6.0 * drive_;
    threshold_ = std::pow(10.0, row.thresholdDb / 20.0);
    // A ratio of 2 gives 0.5, the value process computes with a square root instead of pow; a
    // ratio of 4 gives 0.75.
    slope_ = 1.0 - 1.0 / row.ratio;
    // The constructor's one-element line keeps the echo off until useDelayLine puts in a longer
    // one.
    echoOn_ = row.echoMix > 0.0 && delay_.size() > 1;
    echoFeedback_ = row.echoFeedback;
    echoMix_ = row.echoMix;

    // The echo follows the beat, folded into (0.25, 0.5] seconds; without a
    // beat (or with one that is not a number of seconds) the style's own delay.
    appliedEchoBeat_ = echoBeat_;
    double d = row.echoDelay;
    // Folding example: a 1.2 s beat halves to 0.6 s and then 0.3 s; a 0.1 s beat doubles to 0.2 s
    // and then 0.4 s.
    if (echoBeat_ > 0.01 && std::isfinite(echoBeat_)) {
        d = echoBeat_;
        while (d > 0.5) d *= 0.5;
        while (!(d > 0.25)) d *= 2.0;
    }
    const double length = std::trunc(d * rate_);
    const auto size = static_cast<double>(delay_.size());
    // A 0.3 s delay at 48000 Hz is 14400 frames, limited to the line's size and never below 1.
    delayLength_ = length >= 1.0 ? static_cast<int>(std::min(length, size)) : 1;

    reset();
}

void Presence::reset() {
    wet_ = 0.0;
    peak1_.clearState();
    peak2_.clearState();
    shelf_.clearState();
    bandLow_.clearState();
    bandHigh_.clearState();
    lowCutIn_ = lowCutOut_ = 0.0;
    envelope_ = 0.0;
    inPower_ = outPower_ = 0.0;
    // The line is zeroed only after process has written echo into it, so an unused long line is
    // not cleared again.
    if (delayDirty_) {
        std::fill(delay_.begin(), delay_.end(), 0.0f);
        delayDirty_ = false;
    }
    delayIndex_ = 0;
}

void Presence::request(int style, double echoBeat) {
    // The style is clamped here so that changePending compares valid indices.
    style_ = std::clamp(style, 0, kStyles - 1);
    echoBeat_ = echoBeat;
}

void Presence::useDelayLine(std::vector<float>& line) {
    if (line.size() == delay_.size()) return;
    delay_.swap(line);
    delayDirty_ = false;
}

void Presence::processInto(const float* in, float* bus, int frames, float amount, float gain) {
    // The bus keeps its previous content; each processed sample is scaled by gain and added to it.
    for (int i = 0; i < frames; ++i) bus[i] += process(in[i], amount) * gain;
}

}  // namespace quavora
