// Equiripple linear-phase low-pass design by the Remez exchange, for the
// cache resampler's prototype filter (files/resampler.cpp): the shortest
// filter for a given pass-band ripple and stop-band attenuation, where a
// windowed sinc spends its length on a pass band far flatter than needed.
#pragma once

#include <vector>

namespace quavora {

struct EquirippleLowPass {
    std::vector<double> taps;  // symmetric, odd length, pass-band gain 1
    // On the design grid; between its points the peaks may be up to 15 % higher.
    double passRipple = 0.0;   // largest deviation from 1 in the pass band
    double stopRipple = 0.0;   // largest magnitude in the stop band
    bool converged = false;
};

// A low-pass of `length` taps (odd, at least 3) with its pass band from 0 to
// `pass` and its stop band from `stop` to 0.5 (cycles per sample), the
// stop-band error weighted `stopWeight` times the pass band's, so that
// stopRipple is about passRipple / stopWeight. The gain at 0 Hz is held to
// within a hundredth of the pass-band ripple, so a steady level keeps its
// value. Empty taps when the arguments cannot give a filter.
EquirippleLowPass designEquirippleLowPass(int length, double pass, double stop, double stopWeight);

}  // namespace quavora
