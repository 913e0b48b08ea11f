// The prototype low-pass of the cache resampler (files/resampler.cpp): a
// linear-phase filter at L times the input rate for a rate change by L/M,
// equiripple, flat within 0.002 (0.017 dB) up to 0.907 of the lower Nyquist
// frequency and at least 96 dB down in its stop band, which starts at 1.04
// of the source's Nyquist frequency when raising the rate (where every image
// of the source's band lies above it) and at the new Nyquist frequency when
// lowering it.
#pragma once

#include <optional>
#include <vector>

namespace quavora {

struct CacheFilter {
    long up = 1;        // L
    long down = 1;      // M
    int taps = 0;       // per phase, a multiple of 8
    long delay = 0;     // the prototype's centre, in prototype samples
    double pass = 0.0;  // pass-band edge, cycles per input sample
    double stop = 0.0;  // stop-band edge, cycles per input sample
    // up * taps coefficients at up times the input rate; each phase (every
    // up-th coefficient) sums to about 1.
    std::vector<float> prototype;
};

// Nothing when the rates' ratio needs more phases or coefficients than the
// cache resampler serves (libsoxr takes those).
std::optional<CacheFilter> designCacheFilter(int rateIn, int rateOut);

}  // namespace quavora
