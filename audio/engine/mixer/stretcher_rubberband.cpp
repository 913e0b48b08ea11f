// Stretcher on Rubber Band Library 3: the R3 engine in real-time mode with the
// short window (about a third of the standard window's cost, and a pre-roll
// short enough for the render thread) and the high-consistency pitch method,
// whose start delay is reported correctly when it resamples. Output is kept in
// a FIFO so that every process call returns exactly the frames asked for.
#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/mixer/stretcher.h"

namespace quavora {

namespace {

using RubberBand::RubberBandStretcher;

constexpr RubberBandStretcher::Options kOptions =
    RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
    RubberBandStretcher::OptionWindowShort | RubberBandStretcher::OptionPitchHighConsistency |
    RubberBandStretcher::OptionFormantShifted | RubberBandStretcher::OptionThreadingNever |
    RubberBandStretcher::OptionChannelsApart;

constexpr int kBlock = 1024;          // frames per library process call
constexpr int kFifoFrames = 16384;    // output FIFO per channel
constexpr int kFifoTarget = 1024;     // output kept ready after a restart
constexpr int kSeekMargin = 2048;     // extra source frames a restart may need (one window)
// After a restart, the library's tonal sound comes out off its reported start
// delay by this many frames times (1 - factor / tempo): earlier when the
// song is sped up (2.6 ms of song at tempo 1.5), later when it is slowed
// down or transposed up (1.0 ms of song at tempo 0.8, 0.6 ms at +2
// semitones), measured on rendered glides. The frames dropped at a restart
// are corrected by that much. Clicks come out earlier than tonal sound when
// slowing down (about 4.4 ms at tempo 0.8 and +2 semitones); the start
// follows the tonal sound, which is what pitch readings are placed against.
constexpr double kRateLeadFrames = 256.0;

}  // namespace

struct Stretcher::Impl {
    explicit Impl(int rate) : rb(static_cast<size_t>(rate), 2, kOptions, 1.0, 1.0) {}
    RubberBandStretcher rb;
    std::vector<float> fifoLeft = std::vector<float>(kFifoFrames, 0.0f);
    std::vector<float> fifoRight = std::vector<float>(kFifoFrames, 0.0f);
    int fifoCount = 0;
    int pendingDrop = 0;  // start-delay frames still to discard
    std::vector<float> zeros = std::vector<float>(kBlock, 0.0f);

    // Moves whatever the library has ready into the FIFO (as much as fits).
    void drain() {
        for (;;) {
            const int ready = rb.available();
            if (ready <= 0) return;
            if (pendingDrop > 0) {
                // Discard into the free end of the FIFO, which is overwritten later.
                const int n = std::min({ready, pendingDrop, kFifoFrames - fifoCount});
                if (n <= 0) return;
                float* to[2] = {fifoLeft.data() + fifoCount, fifoRight.data() + fifoCount};
                const int got = static_cast<int>(rb.retrieve(to, static_cast<size_t>(n)));
                pendingDrop -= got;
                if (got <= 0) return;
                continue;
            }
            const int n = std::min(ready, kFifoFrames - fifoCount);
            if (n <= 0) return;
            float* to[2] = {fifoLeft.data() + fifoCount, fifoRight.data() + fifoCount};
            const int got = static_cast<int>(rb.retrieve(to, static_cast<size_t>(n)));
            if (got <= 0) return;
            fifoCount += got;
        }
    }
};

Stretcher::Stretcher(int sampleRate)
    : inputLeft(kMaxInput, 0.0f),
      inputRight(kMaxInput, 0.0f),
      outputLeft(kMaxOutput, 0.0f),
      outputRight(kMaxOutput, 0.0f),
      inputs{inputLeft.data(), inputRight.data()},
      outputs{outputLeft.data(), outputRight.data()},
      impl_(std::make_unique<Impl>(std::max(sampleRate, 8000))),  // the library's lowest rate
      sampleRate_(std::max(sampleRate, 1)) {
    RubberBandStretcher& rb = impl_->rb;
    rb.setMaxProcessSize(kBlock);
    // The library allocates the first time it meets a new time ratio or pitch
    // scale. Visit the extremes once here so that the render thread never does.
    const float* z[2] = {impl_->zeros.data(), impl_->zeros.data()};
    auto visit = [&](double ratio, double pitch, int blocks) {
        rb.reset();
        rb.setTimeRatio(ratio);
        rb.setPitchScale(pitch);
        for (int i = 0; i < blocks; ++i) {
            rb.process(z, kBlock, false);
            impl_->fifoCount = 0;
            impl_->drain();
        }
    };
    visit(2.0, 1.0, 16);
    visit(0.5, 1.0, 16);
    visit(1.0, 2.0, 16);
    visit(1.0, 0.5, 16);
    visit(2.0, 2.0, 16);
    visit(0.5, 0.5, 16);
    visit(1.0, 1.0, 16);
    rb.reset();
    impl_->fifoCount = 0;
    impl_->pendingDrop = 0;
}

Stretcher::~Stretcher() = default;

void Stretcher::setTempo(double tempo) {
    if (!std::isfinite(tempo) || tempo <= 0.0 || tempo == tempo_) return;
    tempo_ = tempo;
    impl_->rb.setTimeRatio(1.0 / tempo);
}

void Stretcher::setTransposition(float factor, float tonalityLimit) {
    tonalityLimit_ = tonalityLimit;
    if (!std::isfinite(factor) || factor <= 0.0f || factor == factor_) return;
    factor_ = factor;
    // A new pitch scale rebuilds the library's resampler table: only on change.
    impl_->rb.setPitchScale(factor);
}

int Stretcher::seekPadding() const { return static_cast<int>(impl_->rb.getPreferredStartPad()); }

int Stretcher::inputLatency() const { return seekPadding() + kSeekMargin; }

int Stretcher::outputLatency() const { return static_cast<int>(impl_->rb.getStartDelay()) + kFifoTarget; }

void Stretcher::feed(const float* left, const float* right, int frames) {
    Impl& s = *impl_;
    int done = 0;
    while (done < frames) {
        const int n = std::min(kBlock, frames - done);
        const float* in[2] = {left + done, right + done};
        s.rb.process(in, static_cast<size_t>(n), false);
        s.drain();
        done += n;
    }
}

void Stretcher::take(int frames, float* left, float* right) {
    Impl& s = *impl_;
    s.drain();
    // At extreme ratios the library may keep whole hops of input buffered;
    // empty process calls let it work through them.
    for (int pump = 0; pump < 8 && s.fifoCount < frames; ++pump) {
        const int before = s.fifoCount;
        const float* none[2] = {s.zeros.data(), s.zeros.data()};
        s.rb.process(none, 0, false);
        s.drain();
        if (s.fifoCount == before) break;
    }
    const int have = takeReady(frames, left, right);
    if (have < frames) {
        std::memset(left + have, 0, sizeof(float) * static_cast<size_t>(frames - have));
        std::memset(right + have, 0, sizeof(float) * static_cast<size_t>(frames - have));
        underruns_ += frames - have;
    }
}

int Stretcher::outputSeek(int k, const std::atomic<bool>* stop) {
    Impl& s = *impl_;
    k = std::clamp(k, 0, kMaxInput);
    s.rb.reset();
    s.fifoCount = 0;
    // Feeding from the start pad on, the first start-delay frames of output come
    // before the aligned frame: drop them, then keep a reserve so that later
    // calls never wait for the library's next hop.
    const int delay = static_cast<int>(s.rb.getStartDelay());
    const double speedUp = 1.0 - static_cast<double>(factor_) / tempo_;
    const int lead = static_cast<int>(std::lround(kRateLeadFrames * speedUp));
    s.pendingDrop = std::max(delay - lead, 0);
    int used = 0;
    while (used < k && (s.pendingDrop > 0 || s.fifoCount < kFifoTarget)) {
        if (stop != nullptr && stop->load(std::memory_order_acquire)) return -1;
        const int n = std::min(kBlock / 4, k - used);
        const float* in[2] = {inputs[0] + used, inputs[1] + used};
        s.rb.process(in, static_cast<size_t>(n), false);
        s.drain();
        used += n;
    }
    return used;
}

int Stretcher::takeReady(int frames, float* left, float* right) {
    Impl& s = *impl_;
    const int have = std::clamp(std::min(frames, s.fifoCount), 0, kFifoFrames);
    std::memcpy(left, s.fifoLeft.data(), sizeof(float) * static_cast<size_t>(have));
    std::memcpy(right, s.fifoRight.data(), sizeof(float) * static_cast<size_t>(have));
    const int rest = s.fifoCount - have;
    if (rest > 0) {
        std::memmove(s.fifoLeft.data(), s.fifoLeft.data() + have, sizeof(float) * static_cast<size_t>(rest));
        std::memmove(s.fifoRight.data(), s.fifoRight.data() + have, sizeof(float) * static_cast<size_t>(rest));
    }
    s.fifoCount = rest;
    return have;
}

void Stretcher::process(int k, int b) {
    k = std::clamp(k, 0, kMaxInput);
    b = std::clamp(b, 0, kMaxOutput);
    if (k > 0) feed(inputs[0], inputs[1], k);
    take(b, outputs[0], outputs[1]);
}

}  // namespace quavora
