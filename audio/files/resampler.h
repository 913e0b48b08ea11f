// Sample-rate conversion of interleaved audio for every decode that changes
// the rate (cache files, mono decoding, the piano recordings), on libsoxr: a
// linear-phase band-limited filter that keeps the passband flat to 91 % of the
// lower Nyquist frequency (within 0.01 dB, 20 kHz at 44100 Hz) and
// compensates its own delay, so output frame k is input time k / rateOut.
// Float output keeps libsoxr's 20-bit design.
//
// Signed 16-bit output (the cache files) of one or two channels, between
// rates whose ratio is a fraction L/M with L up to 4096 (44100 -> 48000 is
// 160/147), goes through PolyphaseFilter instead: a linear-phase equiripple
// low-pass (files/cache_filter.h) designed for what a 16-bit cache needs:
// within 0.02 dB of flat up to 0.907 of the lower Nyquist frequency (20 kHz
// at 44100 Hz; the design gives about 0.011 dB), at least 96 dB down (about
// 102) from 1.04 of it when raising the rate, where every image of the
// source's band lies above its Nyquist frequency, and from the lower Nyquist
// frequency itself when lowering it. It is designed at each open (a few
// milliseconds), 72 taps per output phase for 44100 -> 48000 where a Kaiser
// window needed 88, and applied as one set of coefficients per output phase
// in SIMD dot products. Falls by much more than 4 and other rates and
// channel counts use libsoxr at 16-bit precision, whose images and aliases
// lie about 96 dB down. Signed 16-bit input (what the built-in decoders give)
// is taken as it is.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

struct soxr;

namespace quavora {

class PolyphaseFilter;

class Resampler {
public:
    enum class Output { s16, f32 };  // interleaved signed 16-bit (rounded, clipped, no dither) or float
    enum class Input { s16, f32 };   // interleaved signed 16-bit or float

    Resampler();
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // The widest SIMD the cache filter's loops may use; by default all the
    // processor has. Filters opened afterwards follow it, so that tests can
    // hold each loop against the plain one.
    enum class Vectors { plain, sse, avx2, avx512 };
    static void setWidestVectors(Vectors vectors);

    // False when the rates or the channel count cannot be served.
    bool open(int rateIn, int rateOut, int channels, Output output, Input input = Input::f32);

    // Resamples `frames` interleaved frames and hands every piece of output to
    // sink(const void* samples, size_t frames), which returns false to stop
    // early. False on a conversion error.
    // The samples are float or int16_t, as the converter was opened for.
    template <typename Sample, typename Sink>
    bool push(const Sample* in, size_t frames, Sink&& sink) {
        while (frames > 0) {
            size_t used = 0;
            const long made = step(in, frames, used);
            if (made < 0) return false;
            if (made > 0 && !sink(static_cast<const void*>(out_.data()), static_cast<size_t>(made))) return true;
            if (used == 0 && made == 0) return false;  // no progress: the converter is stuck
            in += used * static_cast<size_t>(channels_);
            frames -= used;
        }
        return true;
    }

    // End of input: hands out what the filter still holds.
    template <typename Sink>
    bool finish(Sink&& sink) {
        for (;;) {
            size_t used = 0;
            const long made = step(nullptr, 0, used);
            if (made < 0) return false;
            if (made == 0) return true;
            if (!sink(static_cast<const void*>(out_.data()), static_cast<size_t>(made))) return true;
        }
    }

private:
    // One call of the converter: frames made into out_, input frames used.
    long step(const void* in, size_t frames, size_t& used);

    soxr* soxr_ = nullptr;
    std::unique_ptr<PolyphaseFilter> polyphase_;  // instead of soxr_ where it serves
    int channels_ = 0;
    size_t outFrames_ = 0;
    std::vector<unsigned char> out_;
};

}  // namespace quavora
