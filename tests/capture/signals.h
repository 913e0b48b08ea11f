// Test signals for the capture and pitch tests.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

namespace qxtest {

// A sine of `hz` with the given RMS level.
inline std::vector<float> sine(double hz, double rms, int rate, int count, double phase = 0.0) {
    std::vector<float> x(static_cast<size_t>(count));
    const double amplitude = rms * std::numbers::sqrt2;
    for (int i = 0; i < count; ++i) {
        x[static_cast<size_t>(i)] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate + phase));
    }
    return x;
}

inline double dbfs(double level) { return 20.0 * std::log10(level); }

}  // namespace qxtest
