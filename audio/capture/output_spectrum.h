// Output spectrum meter: the render thread feeds the mono mix into a ring; the
// application asks for 1024 smoothed, normalised band values when it redraws.
// The engine's meters component.
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <vector>

#include "capture/fft.h"

namespace quavora {

class Spectrum {
public:
    static constexpr int kRingFrames = 4096;
    static constexpr int kWindow = 2048;
    static constexpr int kBins = 1024;

    // Plans the transform here, on the constructing thread.
    Spectrum();

    // Render thread: appends the mono mix of `frames` interleaved stereo frames.
    void feed(const float* stereo, int frames);
    // Application thread: smooths all 1024 bins over the newest 2048 frames and
    // writes min(count, 1024) values in 0..1 (-100 dB to -30 dB); returns that number.
    int read(float* out, int count);
    // Frames fed since construction, and the smoothed magnitudes of the last read.
    int64_t framesFed() const { return written.load(std::memory_order_acquire); }
    const std::vector<float>& smoothedBins() const { return smoothed; }
    float windowAt(int i) const { return window[i]; }

    // In-place forward FFT of a power-of-two length, no scaling.
    static void fft(std::vector<std::complex<float>>& data);

private:
    std::vector<std::atomic<float>> ring;  // relaxed atomics: a request may overlap a feed
    std::atomic<int64_t> written{0};
    float window[kWindow];
    std::vector<float> smoothed;
    fft::Array<float> frame;                   // the windowed newest 2048 frames
    fft::Array<std::complex<float>> buffer;    // their spectrum, bins 0 .. 1024 (a real transform)
    fftwf_plan plan_ = nullptr;
};

}  // namespace quavora
