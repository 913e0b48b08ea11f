/*
 * A spectrum meter for the output mix. On the render thread, feed averages each stereo frame to
 * mono, writes it into a 4096-frame ring and then publishes the new count with release order. On
 * another thread, read takes the newest 2048 frames and applies a Blackman window. It then runs
 * the planned real transform, smooths each bin's magnitude and maps the result onto a 0..1 decibel
 * scale. The frame, buffer and smoothed arrays belong to read alone.
 */
#include "capture/output_spectrum.h"

#include "capture/fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>


namespace quavora {

Spectrum::Spectrum()
    : ring(kRingFrames), smoothed(kBins, 0.0f), frame(kWindow), buffer(kBins + 1),
      plan_(fft::plan<float>(fft::Kind::realForward, kWindow)) {
    // Periodic Blackman window.
    for (int i = 0; i < kWindow; ++i) {
        // Dividing by kWindow rather than kWindow - 1 makes the window periodic.
        const double phase = 2.0 * std::numbers::pi * i / kWindow;
        window[i] = static_cast<float>(0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase));
    }
}

void Spectrum::feed(const float* stereo, int frames) {
    if (stereo == nullptr || frames < 1) return;
    const int64_t w = written.load(std::memory_order_relaxed);
    for (int i = 0; i < frames; ++i) {
        // The mask relies on kRingFrames being a power of two.
        ring[static_cast<size_t>((w + i) & (kRingFrames - 1))].store((stereo[2 * i] + stereo[2 * i + 1]) * 0.5f,
                                                                   std::memory_order_relaxed);
    }
    written.store(w + frames, std::memory_order_release);
}

int Spectrum::read(float* out, int count) {
    const int64_t w = written.load(std::memory_order_acquire);
    for (int i = 0; i < kWindow; ++i) {
        const float s = ring[static_cast<size_t>((w - kWindow + i) & (kRingFrames - 1))].load(std::memory_order_relaxed);
        frame[static_cast<size_t>(i)] = window[i] * s;
    }
    // With no plan there are no bins, and the smoothed values stay as they were.
    if (plan_ == nullptr) return 0;
    fft::Fftw<float>::forward(plan_, frame.data(), buffer.data());
    for (int k = 0; k < kBins; ++k) {
        const std::complex<float> c = buffer[static_cast<size_t>(k)];
        const float m = std::hypot(c.real(), c.imag());
        // Each read keeps 80 % of the old value and adds 20 % of the magnitude scaled by 1/2048.
        smoothed[static_cast<size_t>(k)] = 0.8f * smoothed[static_cast<size_t>(k)] + (0.2f / 2048.0f) * m;
    }
    const int n = std::clamp(count, 0, kBins);
    if (out == nullptr) return 0;
    for (int k = 0; k < n; ++k) {
        const float s = smoothed[static_cast<size_t>(k)];
        // This computes (20·log10 s + 100) / 70. For s = 0.001 (-60 dB) the result is -3 × 0.2857
        // + 1.4286 ≈ 0.571; -100 dB maps to 0 and -30 dB to 1.
        out[k] = s > 0.0f ? std::clamp(std::log10(s) * 0.2857143f + 1.4285715f, 0.0f, 1.0f) : 0.0f;
    }
    return n;
}

// The transform is unscaled, and lengths below 2 are left as they are.
void Spectrum::fft(std::vector<std::complex<float>>& data) { fft::complexInPlace(data.data(), data.size(), false); }

}  // namespace quavora
