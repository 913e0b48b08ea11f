// Pitch estimates as the pitch benches collect them: lines of "seconds hz",
// as both our tool and aubiopitch print them; 0 Hz = no pitch.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct Estimates {
    std::vector<double> times;  // seconds (window centres)
    std::vector<double> hz;     // 0 = no pitch
};

inline Estimates readEstimates(const std::string& path) {
    Estimates e;
    std::ifstream in(path);
    double t, f;
    while (in >> t >> f) {
        e.times.push_back(t);
        e.hz.push_back(f);
    }
    return e;
}

}  // namespace bench
