#include "files/cache_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "files/equiripple.h"

namespace quavora {
namespace {

// Band edges in fractions of the lower Nyquist frequency: flat up to 0.907
// (20 kHz at 44100 Hz); raising the rate, the stop band starts at 1.04 (so
// every image of a tone up to 0.96 of the source's Nyquist frequency lies in
// it), lowering it, at the new Nyquist frequency, so nothing folds back.
constexpr double kPass = 0.907;
constexpr double kStopUp = 1.04;
// What the equiripple design must meet on its grid: the peaks between grid
// points, the interpolation below and float coefficients take a little of
// the margin to the 96 dB and 0.02 dB that the cache needs.
constexpr double kMostPassRipple = 0.0018;
constexpr double kMostStopRipple = 1.12e-5;  // -99 dB
// Stop-band weight (pass ripple / stop ripple): about 0.0015 against -100 dB.
constexpr double kStopWeight = 158.0;
// Equiripple length in input samples times the transition width (cycles per
// input sample) that meets the ripples above.
constexpr double kLengthTimesTransition = 4.55;
// The equiripple filter is designed at this many times the input rate and
// interpolated to L times it; ratios with L up to this are designed at L
// times the input rate directly.
constexpr long kOversampling = 4;
// The interpolating kernel's attenuation: flat within 1e-6 over the pass
// band, and its images of the oversampled filter 120 dB down.
constexpr double kKernelDecibels = 120.0;
// Most phases (L), and most coefficients in all.
constexpr long kMostPhases = 4096;
constexpr long kMostCoefficients = 1L << 20;
constexpr int kTapMultiple = 8;
constexpr int kMostTries = 4;
// Longest equiripple design: its time grows with the square of the length
// (about 2 ms at 277 taps, 20 ms at 860); lowering the rate by more than
// about 2.6 (L above 4) or 10 (L = 1) needs longer, and libsoxr takes those.
constexpr long kMostDesignTaps = 1023;

// Modified Bessel function of the first kind, order 0 (the Kaiser window),
// by its power series.
double besselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 500; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

long roundUpTaps(double length) {
    return (static_cast<long>(std::ceil(length)) + kTapMultiple - 1) / kTapMultiple * kTapMultiple;
}

}  // namespace

// Raising 44100 -> 48000 takes 160 phases of 72 taps: too long for the
// Remez exchange at once. So the equiripple filter h4 is designed at four
// times the input rate (about 280 taps), and the prototype is its
// continuous interpolation h(t) = sum_n h4[n] g(t - n / 4) through a short
// Kaiser-windowed sinc g (t in input samples), sampled at t = j / L. Its
// response is H4(f) G(f): G is flat over the pass band and kills H4's images
// (from 4 - stop on) and, for L of 5 to 7, everything from L / 2 on, where
// the sampling at L times the input rate would fold it back.
std::optional<CacheFilter> designCacheFilter(int rateIn, int rateOut) {
    if (rateIn < 1 || rateOut < 1) return std::nullopt;
    const long g = std::gcd(static_cast<long>(rateIn), static_cast<long>(rateOut));
    CacheFilter f;
    f.up = rateOut / g;
    f.down = rateIn / g;
    if (f.up > kMostPhases) return std::nullopt;
    const double lowerNyquist = 0.5 * std::min(rateIn, rateOut) / rateIn;
    f.pass = kPass * lowerNyquist;
    f.stop = (rateOut > rateIn ? kStopUp : 1.0) * lowerNyquist;
    const bool direct = f.up <= kOversampling;
    const long over = direct ? f.up : kOversampling;
    if (f.stop >= 0.5 * static_cast<double>(over)) return std::nullopt;  // no rate change

    // The kernel g: a sinc cut off midway between the pass edge and where
    // it must be dead, in a Kaiser window `reach` input samples each way.
    const double dead = std::min(static_cast<double>(over) - f.stop, 0.5 * static_cast<double>(f.up));
    const double cutoff = 0.5 * (dead + f.pass);
    const double reach = direct ? 0.0 : 0.5 * (kKernelDecibels - 7.95) / (14.36 * (dead - f.pass));
    const double beta = 0.1102 * (kKernelDecibels - 8.7);

    long taps = roundUpTaps(kLengthTimesTransition / (f.stop - f.pass) + 2.0 * reach + 2.0 / static_cast<double>(f.up));
    EquirippleLowPass design;
    for (int attempt = 0;; ++attempt, taps += kTapMultiple) {
        if (taps * f.up > kMostCoefficients) return std::nullopt;
        const long delay = (taps * f.up - 1) / 2;
        // The longest odd filter at `over` times the input rate whose
        // interpolation stays within the prototype's span.
        const long half = direct ? delay : static_cast<long>(std::floor(
                                               static_cast<double>(over) *
                                               (static_cast<double>(delay) / static_cast<double>(f.up) - reach)));
        if (2 * half + 1 > kMostDesignTaps) return std::nullopt;
        design = designEquirippleLowPass(static_cast<int>(2 * half + 1), f.pass / static_cast<double>(over),
                                         f.stop / static_cast<double>(over), kStopWeight);
        if (design.taps.empty()) return std::nullopt;
        if ((design.passRipple <= kMostPassRipple && design.stopRipple <= kMostStopRipple) ||
            attempt + 1 == kMostTries)
            break;
    }
    f.taps = static_cast<int>(taps);
    const long length = taps * f.up;
    f.delay = (length - 1) / 2;
    f.prototype.assign(static_cast<size_t>(length), 0.0f);
    const long half = static_cast<long>(design.taps.size() / 2);
    if (direct) {
        // Each phase takes every L-th tap: scaled by L to sum to 1.
        for (long n = -half; n <= half; ++n)
            f.prototype[static_cast<size_t>(f.delay + n)] =
                static_cast<float>(design.taps[static_cast<size_t>(n + half)] * static_cast<double>(f.up));
        return f;
    }
    // g(x) at x = q / (L * 4) input samples, the only offsets between the
    // prototype's samples (j / L) and h4's (n / 4); g(-x) = g(x).
    const double step = 1.0 / static_cast<double>(f.up * over);
    const long most = static_cast<long>(std::floor(reach / step));
    std::vector<double> kernel(static_cast<size_t>(most) + 1);
    const double norm = besselI0(beta);
    for (long q = 0; q <= most; ++q) {
        const double x = static_cast<double>(q) * step;
        const double r = x / reach;
        const double window = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        const double s = 2.0 * cutoff * x;
        const double sinc = s == 0.0 ? 1.0 : std::sin(std::numbers::pi * s) / (std::numbers::pi * s);
        kernel[static_cast<size_t>(q)] = 2.0 * cutoff * sinc * window;
    }
    // h(j / L) = sum_n h4[n] g(j / L - n / 4), with j and n counted from the
    // centres: the offset is (4 j - L n) / (4 L).
    for (long j = -f.delay; j <= f.delay; ++j) {
        const long at = over * j;
        // n with |at - L n| <= most.
        const long first = std::max(-half, static_cast<long>(std::ceil(static_cast<double>(at - most) / f.up)));
        const long last = std::min(half, static_cast<long>(std::floor(static_cast<double>(at + most) / f.up)));
        double sum = 0.0;
        for (long n = first; n <= last; ++n) {
            const long q = std::abs(at - f.up * n);
            if (q <= most) sum += design.taps[static_cast<size_t>(n + half)] * kernel[static_cast<size_t>(q)];
        }
        f.prototype[static_cast<size_t>(f.delay + j)] = static_cast<float>(sum);
    }
    return f;
}

}  // namespace quavora
