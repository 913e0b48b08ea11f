#include "files/resampler.h"

#include <soxr.h>

#include <cstdint>

namespace quavora {
namespace {
// Output frames per converter call: the buffer stays small whatever the ratio.
constexpr size_t kOutputFrames = 8192;
}  // namespace

Resampler::~Resampler() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
}

bool Resampler::open(int rateIn, int rateOut, int channels, Output output, Input input) {
    if (soxr_ != nullptr) soxr_delete(soxr_);
    soxr_ = nullptr;
    if (rateIn < 1 || rateOut < 1 || channels < 1) return false;
    // Signed 16-bit output is rounded and clipped without dither: the same
    // input always gives the same cache file.
    soxr_io_spec_t io = soxr_io_spec(input == Input::s16 ? SOXR_INT16_I : SOXR_FLOAT32_I,
                                     output == Output::s16 ? SOXR_INT16_I : SOXR_FLOAT32_I);
    io.flags |= SOXR_NO_DITHER;
    // 16-bit output gains nothing from a filter finer than its last bit.
    const soxr_quality_spec_t quality = soxr_quality_spec(output == Output::s16 ? SOXR_16_BITQ : SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(rateIn, rateOut, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
    if (error != nullptr || soxr_ == nullptr) {
        if (soxr_ != nullptr) soxr_delete(soxr_);
        soxr_ = nullptr;
        return false;
    }
    channels_ = channels;
    outFrames_ = kOutputFrames;
    const size_t sampleBytes = output == Output::s16 ? sizeof(int16_t) : sizeof(float);
    out_.assign(outFrames_ * static_cast<size_t>(channels) * sampleBytes, 0);
    return true;
}

long Resampler::step(const void* in, size_t frames, size_t& used) {
    used = 0;
    if (soxr_ == nullptr) return -1;
    size_t made = 0;
    const soxr_error_t error =
        soxr_process(soxr_, in, in != nullptr ? frames : 0, &used, out_.data(), outFrames_, &made);
    if (error != nullptr) return -1;
    return static_cast<long>(made);
}

}  // namespace quavora
