// The take stretch on Rubber Band Library 3: the R3 engine in offline mode,
// which pads and compensates its own delay, so the output starts exactly at
// the input's first frame and lasts exactly ratio times as long. The standard
// window: the short one (a third of the cost) moved sung onsets by up to 8 ms. Formants are
// kept when the pitch stays; a take at another rate is moved with them, as
// playing it at the engine's rate would.
#include <rubberband/RubberBandStretcher.h>

#include <algorithm>

#include "voice/take_stretch.h"

namespace quavora {

namespace {

using RubberBand::RubberBandStretcher;

constexpr RubberBandStretcher::Options kOptions =
    RubberBandStretcher::OptionProcessOffline | RubberBandStretcher::OptionEngineFiner |
    RubberBandStretcher::OptionThreadingNever |
    RubberBandStretcher::OptionPitchHighQuality;

RubberBandStretcher::Options options(double pitch) {
    return kOptions | (pitch == 1.0 ? RubberBandStretcher::OptionFormantPreserved
                                    : RubberBandStretcher::OptionFormantShifted);
}

}  // namespace

struct TakeStretch::Impl {
    Impl(int rate, double ratio, double pitch)
        : rb(static_cast<size_t>(std::max(rate, 8000)), 1, options(pitch), ratio, pitch) {}
    RubberBandStretcher rb;
};

TakeStretch::TakeStretch(int rate, const float* input, size_t count, double ratio, double pitch)
    : impl_(std::make_unique<Impl>(rate, ratio, pitch)), input_(input), count_(count) {
    RubberBandStretcher& rb = impl_->rb;
    rb.setMaxProcessSize(kBlock);
    if (count_ == 0) {
        done_ = true;
        return;
    }
    // The study pass: cheap for this engine, and it fixes the output's length.
    for (size_t at = 0; at < count_; at += kBlock) {
        const size_t n = std::min<size_t>(kBlock, count_ - at);
        const float* in[1] = {input_ + at};
        rb.study(in, n, at + n >= count_);
    }
}

TakeStretch::~TakeStretch() = default;

bool TakeStretch::step(std::vector<float>& out) {
    out.clear();
    if (done_) return false;
    RubberBandStretcher& rb = impl_->rb;
    if (fed_ < count_) {
        const size_t n = std::min<size_t>(kBlock, count_ - fed_);
        const float* in[1] = {input_ + fed_};
        fed_ += n;
        rb.process(in, n, fed_ >= count_);
    }
    for (;;) {
        const int ready = rb.available();
        if (ready < 0) {  // everything has come out
            done_ = true;
            break;
        }
        if (ready == 0) {
            // After the final block the library may want a few more calls;
            // a library that gives nothing more still ends the stretch.
            if (fed_ >= count_ && ++idleSteps_ > 64) done_ = true;
            break;
        }
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(ready));
        float* to[1] = {out.data() + at};
        out.resize(at + rb.retrieve(to, static_cast<size_t>(ready)));
    }
    return !done_;
}

}  // namespace quavora
