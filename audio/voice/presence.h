// The presence processor: the effect chain that gives one recorded take its
// tone. Per sample, in double precision: a one-pole low cut, an optional band
// limit, two peaking equalisers, an optional high shelf, an optional soft
// saturation, a peak compressor, a level match to the dry signal and an
// optional echo synced to the song's beat, blended with the dry signal by a
// mix that moves at most 1 per 10 ms. A new style or echo beat fades the
// effect out, reconfigures it and fades it back in, so that no filter state
// from the old setting clicks.
//
// Used on the render thread and, under the render lock, by the structural
// setter that replaces a take; no locking inside, no allocation in process.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quavora {

// One second-order section in transposed direct form II (a0 = 1).
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;

    double process(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
    void clearState() { z1 = z2 = 0.0; }
};

// Filter designs of the audio EQ cookbook (Robert Bristow-Johnson), at
// `rate` Hz, with the state cleared.
Biquad peakingEq(double rate, double hz, double gainDb, double q);
Biquad highShelf(double rate, double hz, double gainDb);  // shelf slope 1
Biquad highPass(double rate, double hz);                  // Q = 1/sqrt(2)
Biquad lowPass(double rate, double hz);                   // Q = 1/sqrt(2)

// One voice style. A zero shelf gain turns the shelf off, a zero band low edge
// the band limit, a zero echo mix the echo.
struct VoiceStyle {
    double lowCutHz;
    double peak1Hz, peak1Db, peak1Q;
    double peak2Hz, peak2Db, peak2Q;
    double shelfHz, shelfDb;
    double bandLowHz, bandHighHz;
    double drive;
    double thresholdDb, ratio;
    double echoDelay, echoFeedback, echoMix;
};

// Styles 0 to 4: natural, bright, warm, natural with echo, telephone.
inline constexpr std::array<VoiceStyle, 5> kVoiceStyles = {{
    {75, 280, -2.5, 0.8, 3200, 3.0, 0.7, 0, 0, 0, 0, 0.0, -24, 2, 0.0, 0.0, 0.0},
    {110, 250, -3.0, 0.8, 4200, 3.0, 0.8, 9500, 5.0, 0, 0, 0.0, -24, 2, 0.0, 0.0, 0.0},
    {70, 220, 2.5, 0.7, 2800, -1.5, 0.8, 7500, -4.0, 0, 0, 0.35, -22, 2, 0.0, 0.0, 0.0},
    {75, 280, -2.5, 0.8, 3200, 3.0, 0.7, 0, 0, 0, 0, 0.0, -24, 2, 0.32, 0.35, 0.28},
    {75, 1500, 4.0, 1.0, 3200, 0.0, 0.7, 0, 0, 380, 3800, 0.8, -20, 4, 0.0, 0.0, 0.0},
}};

class Presence {
public:
    static constexpr int kStyles = static_cast<int>(kVoiceStyles.size());

    explicit Presence(int rate = 48000);

    // Reconfigures the chain for `style` (clamped to 0..4) and resets its state; the mix starts at 0.
    void apply(int style);
    // One sample; `amount` is the target mix (clamped to 0..1, negative and NaN count as 0).
    float process(float x, float amount);
    // bus[i] += process(in[i], amount) * gain for `frames` samples.
    void processInto(const float* in, float* bus, int frames, float amount, float gain);
    // Clears the filter, compressor and level state and the echo line; the mix drops to 0.
    void reset();

    // What the voice mixer asks for; taken up by process once the effect has faded out.
    // `echoBeat` is in seconds of real time, 0 for the style's fixed delay.
    void request(int style, double echoBeat);
    // Puts in a new echo line when its size differs from the current one (the
    // old line comes back in `line`); otherwise the current line stays.
    void useDelayLine(std::vector<float>& line);

    // State, for the voice mixer and the tests.
    double wet() const { return wet_; }
    int appliedStyle() const { return appliedStyle_; }
    int requestedStyle() const { return style_; }
    double appliedEchoBeat() const { return appliedEchoBeat_; }
    bool echoOn() const { return echoOn_; }
    bool shelfOn() const { return shelfOn_; }
    bool bandOn() const { return bandOn_; }
    int delayLength() const { return delayLength_; }
    size_t delaySize() const { return delay_.size(); }
    const std::vector<float>& delayLine() const { return delay_; }
    double envelope() const { return envelope_; }
    double lowCutCoef() const { return lowCutCoef_; }
    const Biquad& peak1() const { return peak1_; }
    const Biquad& peak2() const { return peak2_; }
    const Biquad& shelf() const { return shelf_; }
    const Biquad& bandLow() const { return bandLow_; }
    const Biquad& bandHigh() const { return bandHigh_; }

private:
    bool changePending() const { return style_ != appliedStyle_ || (echoOn_ && echoBeat_ != appliedEchoBeat_); }

    Biquad peak1_, peak2_, shelf_, bandLow_, bandHigh_;
    double rate_;
    double lowCutCoef_ = 0.0;
    double lowCutIn_ = 0.0, lowCutOut_ = 0.0;
    double envelope_ = 0.0;
    double inPower_ = 0.0, outPower_ = 0.0;
    double releaseCoef_;  // envelope release, time constant 100 ms
    double powerCoef_;    // mean-square smoothing, time constant 400 ms
    double rampStep_;     // a full fade takes 10 ms
    double wet_ = 0.0;
    double threshold_ = 0.0;
    double slope_ = 0.5;  // 1 - 1 / ratio
    double drive_ = 0.0;
    double driveGain_ = 1.0;
    double echoFeedback_ = 0.0, echoMix_ = 0.0;
    double appliedEchoBeat_ = 0.0;
    double echoBeat_ = 0.0;
    bool shelfOn_ = false, bandOn_ = false, echoOn_ = false, delayDirty_ = false;
    int appliedStyle_ = 0;
    int style_ = 0;
    int delayLength_ = 1;
    int delayIndex_ = 0;
    std::vector<float> delay_;
};

// Inline so that the block loop of processInto overlaps the level match's
// division and square root of one sample with the filters of the next.
inline float Presence::process(float input, float amountIn) {
    const double amount = amountIn > 0.0f ? std::min(static_cast<double>(amountIn), 1.0) : 0.0;
    // A new setting waits until the effect has faded out.
    if (changePending() && !(wet_ > 0.0)) apply(style_);
    const double target = changePending() ? 0.0 : amount;
    if (wet_ < target) {
        wet_ = std::min(target, wet_ + rampStep_);
    } else if (wet_ > target) {
        wet_ = std::max(target, wet_ - rampStep_);
    }
    if (!(wet_ > 0.0) && !(target > 0.0)) {
        if (envelope_ > 0.0) reset();  // just faded out: the next fade-in starts clean
        return input;
    }

    const double x = input;
    double v = lowCutCoef_ * (lowCutOut_ + x - lowCutIn_);
    lowCutIn_ = x;
    lowCutOut_ = v;
    if (bandOn_) {
        v = bandLow_.process(v);
        v = bandHigh_.process(v);
    }
    v = peak1_.process(v);
    v = peak2_.process(v);
    if (shelfOn_) v = shelf_.process(v);
    if (drive_ > 0.0) v = std::tanh(driveGain_ * v) / driveGain_;

    envelope_ = std::max(std::fabs(v), releaseCoef_ * envelope_);
    if (envelope_ > threshold_) {
        const double over = threshold_ / envelope_;
        v *= slope_ == 0.5 ? std::sqrt(over) : std::pow(over, slope_);
    }

    inPower_ = powerCoef_ * inPower_ + (1.0 - powerCoef_) * x * x;
    outPower_ = powerCoef_ * outPower_ + (1.0 - powerCoef_) * v * v;
    double g = 1.0;
    if (outPower_ > 1e-14) g = std::clamp(std::sqrt(inPower_ / outPower_), 0.5, bandOn_ ? 4.0 : 2.0);
    double y = g * v;

    if (echoOn_) {
        float& slot = delay_[static_cast<size_t>(delayIndex_)];
        const double d = slot;
        slot = static_cast<float>(echoFeedback_ * d + y);
        delayDirty_ = true;
        if (++delayIndex_ >= delayLength_) delayIndex_ = 0;
        y += echoMix_ * d;
    }
    return static_cast<float>((y - x) * wet_ + x);
}

}  // namespace quavora
