#include "voice/reverb.h"

#include <algorithm>
#include <cmath>

namespace quavora {

namespace {

// Freeverb's line lengths at 44100 Hz: the left channel's combs and all-passes
// (in processing order); the right channel's are kSpread samples longer.
constexpr int kCombLengths[Reverb::kCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int kAllpassLengths[Reverb::kAllpasses] = {556, 441, 341, 225};
constexpr int kSpread = 23;
constexpr float kAllpassFeedback = 0.5f;
constexpr float kWetScale = 0.027f;
constexpr float kSilence = 1e-6f;

// A line of trunc(samples) samples, at least one.
std::vector<float> line(double samples) {
    const double n = std::trunc(samples);
    return std::vector<float>(n >= 1.0 ? static_cast<size_t>(n) : 1, 0.0f);
}

}  // namespace

Reverb::Reverb(int rate)
    : preDelay_(line(rate * 0.025)),
      highPassCoef_(static_cast<float>(std::exp(-2.0 * M_PI * 250.0 / rate))),
      lowPassCoef_(static_cast<float>(std::exp(-2.0 * M_PI * 7000.0 / rate))),
      conditioned_(kBlock, 0.0f),
      channel_(kBlock, 0.0f) {
    const double scale = rate * (1.0 / 44100.0);
    latency_ = static_cast<int64_t>(preDelay_.size());
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < kCombs; ++k) {
            Comb& comb = combs_[static_cast<size_t>(c * kCombs + k)];
            comb.line = line((kCombLengths[k] + c * kSpread) * scale);
            latency_ = std::max(latency_, static_cast<int64_t>(preDelay_.size() + comb.line.size()));
        }
        for (int j = 0; j < kAllpasses; ++j) {
            allpasses_[static_cast<size_t>(c * kAllpasses + j)].line = line((kAllpassLengths[j] + c * kSpread) * scale);
        }
    }
}

void Reverb::setSend(float send) {
    send_.store(send > 0.0f ? std::min(send, 1.0f) : 0.0f, std::memory_order_relaxed);
}

int Reverb::combLength(int channel, int k) const {
    return static_cast<int>(combs_[static_cast<size_t>(channel * kCombs + k)].line.size());
}

int Reverb::allpassLength(int channel, int j) const {
    return static_cast<int>(allpasses_[static_cast<size_t>(channel * kAllpasses + j)].line.size());
}

void Reverb::clear() {
    for (Comb& c : combs_) {
        std::fill(c.line.begin(), c.line.end(), 0.0f);
        c.store = 0.0f;
    }
    for (Allpass& a : allpasses_) std::fill(a.line.begin(), a.line.end(), 0.0f);
    std::fill(preDelay_.begin(), preDelay_.end(), 0.0f);
    lowPassState_ = highPassState_ = 0.0f;
    silent_ = true;
}

void Reverb::process(const float* in, float* out, int frames) {
    const float send = send_.load(std::memory_order_relaxed);
    if (!(send > 0.0f) || frames < 1) {
        if (!silent_) clear();
        return;
    }
    // The last sounding input sample, searched from the end.
    int last = frames - 1;
    while (last >= 0 && in[last] == 0.0f) --last;
    const bool input = last >= 0;
    if (!input && silent_) return;  // silent and staying so: nothing to do
    quietFrames_ = input ? frames - 1 - last : quietFrames_ + frames;

    silent_ = false;
    const float g = send * kWetScale;
    float peak = 0.0f;
    for (int done = 0; done < frames;) {
        const int n = std::min(frames - done, kBlock);
        processBlock(in + done, out + 2 * static_cast<size_t>(done), n, g, peak);
        done += n;
    }
    // The tail has died away: from now on silent input costs nothing. Until
    // the last sound has come out of every comb, a quiet output only means
    // that it is still on its way.
    if (!input && quietFrames_ >= latency_ && peak < kSilence) clear();
}

// The network, one filter at a time over the block: each comb and all-pass
// sees its samples in the same order as frame by frame, and each frame's comb
// sum adds the combs in the same order, so the result is the same.
void Reverb::processBlock(const float* in, float* out, int frames, float g, float& peak) {
    float* u = conditioned_.data();
    const auto preLength = static_cast<int64_t>(preDelay_.size());
    for (int i = 0; i < frames; ++i) {
        const float p = preDelay_[static_cast<size_t>(preIndex_)];
        preDelay_[static_cast<size_t>(preIndex_)] = in[i];
        if (++preIndex_ >= preLength) preIndex_ = 0;
        lowPassState_ = p + lowPassCoef_ * (lowPassState_ - p);
        const float l = lowPassState_;
        const float h = highPassCoef_ * (l - highPassState_);
        highPassState_ = l - h;
        u[i] = h;
    }

    float* s = channel_.data();
    for (int c = 0; c < 2; ++c) {
        std::fill_n(s, frames, 0.0f);
        for (int k = 0; k < kCombs; ++k) {
            Comb& comb = combs_[static_cast<size_t>(c * kCombs + k)];
            float* lineData = comb.line.data();
            const auto length = static_cast<int64_t>(comb.line.size());
            int64_t index = comb.index;
            float store = comb.store;
            const float damp = comb.damp, feedback = comb.feedback;
            for (int i = 0; i < frames; ++i) {
                const float o = lineData[index];
                store = o + damp * (store - o);
                lineData[index] = u[i] + store * feedback;
                if (++index >= length) index = 0;
                s[i] += o;
            }
            comb.index = index;
            comb.store = store;
        }
        for (int j = 0; j < kAllpasses; ++j) {
            Allpass& allpass = allpasses_[static_cast<size_t>(c * kAllpasses + j)];
            float* lineData = allpass.line.data();
            const auto length = static_cast<int64_t>(allpass.line.size());
            int64_t index = allpass.index;
            for (int i = 0; i < frames; ++i) {
                const float x = s[i];
                const float b = lineData[index];
                lineData[index] = x + b * kAllpassFeedback;
                if (++index >= length) index = 0;
                s[i] = b - x;
            }
            allpass.index = index;
        }
        for (int i = 0; i < frames; ++i) {
            out[2 * i + c] += g * s[i];
            peak = std::max(peak, std::fabs(s[i]));
        }
    }
}

}  // namespace quavora
