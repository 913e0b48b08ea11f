// In-place radix-2 FFT shared by the pitch detector (double) and the output
// spectrum meter (float). The size must be a power of two; the inverse is
// scaled by 1/n.
#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <utility>
#include <vector>

namespace quavora {

template <typename T>
void fftInPlace(std::vector<std::complex<T>>& data, bool inverse) {
    const size_t n = data.size();
    if (n < 2) return;
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const T angle = (inverse ? T(2) : T(-2)) * std::numbers::pi_v<T> / static_cast<T>(len);
        const T sr = std::cos(angle), si = std::sin(angle);
        for (size_t start = 0; start < n; start += len) {
            // Products are written out: std::complex's operator* guards NaN
            // corner cases through a slow library call.
            T wr = 1, wi = 0;
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<T> u = data[start + k];
                const std::complex<T> o = data[start + k + len / 2];
                const std::complex<T> v(o.real() * wr - o.imag() * wi, o.real() * wi + o.imag() * wr);
                data[start + k] = u + v;
                data[start + k + len / 2] = u - v;
                const T nr = wr * sr - wi * si;
                wi = wr * si + wi * sr;
                wr = nr;
            }
        }
    }
    if (inverse) {
        const T scale = T(1) / static_cast<T>(n);
        for (auto& c : data) c *= scale;
    }
}

}  // namespace quavora
