#include "files/equiripple.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quavora {
namespace {

// Grid points per extremal frequency: the error's peaks between grid points
// lie within about 15 % of those on the grid (the cache filter designs with
// more margin than that), at half the time of a grid twice as dense.
constexpr int kGridDensity = 8;
constexpr int kCoarseDensity = 4;
constexpr int kMostIterations = 60;
// Weight of the 0 Hz point against the rest of the pass band.
constexpr double kSteadyWeight = 100.0;

struct Grid {
    std::vector<double> f;       // cycles per sample, rising
    std::vector<double> x;       // cos(2 pi f)
    std::vector<double> wanted;  // 1 in the pass band, 0 in the stop band
    std::vector<double> weight;
    size_t passEnd = 0;          // points [0, passEnd) are the pass band, the rest the stop band
};

void addBand(Grid& g, double from, double to, double wanted, double weight, double spacing) {
    const int points = std::max(2, static_cast<int>(std::ceil((to - from) / spacing)) + 1);
    for (int i = 0; i < points; ++i) {
        const double f = from + (to - from) * i / (points - 1);
        g.f.push_back(f);
        g.x.push_back(std::cos(2.0 * std::numbers::pi * f));
        g.wanted.push_back(wanted);
        g.weight.push_back(weight);
    }
}

// The polynomial in x = cos(2 pi f) through the points (xs[k], ys[k]), in
// barycentric form with weights w.
double interpolate(double x, const std::vector<double>& xs, const std::vector<double>& ys,
                   const std::vector<double>& w, size_t count) {
    double num = 0.0, den = 0.0;
    for (size_t k = 0; k < count; ++k) {
        const double d = x - xs[k];
        if (d == 0.0) return ys[k];
        const double t = w[k] / d;
        num += t * ys[k];
        den += t;
    }
    return num / den;
}

// The same at every point of xs, four points at a time in two pairs of
// vector registers (SSE2), which is where the design spends its time: one
// division per point and node. A point equal to a node gives no number: the
// caller puts the node's value there.
void evaluate(const std::vector<double>& points, const std::vector<double>& xs, const std::vector<double>& ys,
              const std::vector<double>& w, size_t count, std::vector<double>& out) {
    using Two = double __attribute__((vector_size(16)));
    const size_t n = points.size();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const Two x0 = {points[i], points[i + 1]}, x1 = {points[i + 2], points[i + 3]};
        Two num0 = {0.0, 0.0}, den0 = num0, num1 = num0, den1 = num0;
        for (size_t k = 0; k < count; ++k) {
            const double node = xs[k], weight = w[k], value = ys[k];
            const Two t0 = weight / (x0 - node), t1 = weight / (x1 - node);
            num0 += t0 * value;
            den0 += t0;
            num1 += t1 * value;
            den1 += t1;
        }
        const Two v0 = num0 / den0, v1 = num1 / den1;
        out[i] = v0[0];
        out[i + 1] = v0[1];
        out[i + 2] = v1[0];
        out[i + 3] = v1[1];
    }
    for (; i < n; ++i) out[i] = interpolate(points[i], xs, ys, w, count);
}

// Barycentric weights 1 / prod_{j != k} (x_k - x_j) for the first `count`
// points, each difference doubled (a common factor, which cancels out) so
// that the products of a few hundred stay well inside the range of a double.
void baryWeights(const std::vector<double>& xs, size_t count, std::vector<double>& w) {
    w.assign(count, 0.0);
    for (size_t k = 0; k < count; ++k) {
        // Two products side by side: the multiplications' latency, not their
        // number, is what they take.
        double p0 = 1.0, p1 = 1.0;
        for (size_t j = 0; j < k; ++j) p0 *= 2.0 * (xs[k] - xs[j]);
        for (size_t j = k + 1; j < count; ++j) p1 *= 2.0 * (xs[k] - xs[j]);
        w[k] = 1.0 / (p0 * p1);
    }
}

// The polynomial of the exchange: through (x[k], y[k]), k < r, with
// barycentric weights w; its levelled error delta and its weighted error on
// the grid.
struct Fit {
    std::vector<double> x, y, w, error;
    double delta = 0.0;
};

// Remez exchange on grid g from the r + 1 points `extremal` (grid indices,
// rising) until the set stops changing: true when it converged. The fit and
// the set are the last ones reached either way.
bool exchange(const Grid& g, size_t r, std::vector<size_t>& extremal, Fit& fit) {
    const size_t n = g.x.size();
    std::vector<double> xs(r + 1), a, response(n);
    std::vector<double>& b = fit.w;
    std::vector<double>& ys = fit.y;
    std::vector<double>& bx = fit.x;
    std::vector<double>& error = fit.error;
    double& delta = fit.delta;
    b.assign(r, 0.0);
    ys.assign(r, 0.0);
    bx.assign(r, 0.0);
    error.assign(n, 0.0);
    for (int iteration = 0; iteration < kMostIterations; ++iteration) {
        for (size_t k = 0; k <= r; ++k) xs[k] = g.x[extremal[k]];
        baryWeights(xs, r + 1, a);
        // The levelled error delta that the polynomial through the r + 1
        // points meets with alternating sign.
        double num = 0.0, den = 0.0;
        for (size_t k = 0; k <= r; ++k) {
            const size_t i = extremal[k];
            num += a[k] * g.wanted[i];
            den += a[k] * ((k % 2 == 0) ? 1.0 : -1.0) / g.weight[i];
        }
        delta = num / den;
        // Interpolate through the first r points (the last one then follows).
        for (size_t k = 0; k < r; ++k) {
            const size_t i = extremal[k];
            ys[k] = g.wanted[i] - ((k % 2 == 0) ? 1.0 : -1.0) * delta / g.weight[i];
            b[k] = a[k] * (xs[k] - xs[r]);
            bx[k] = xs[k];
        }
        evaluate(g.x, bx, ys, b, r, response);
        // The grid points that are nodes take their own value (the division
        // by zero there gave nothing useful).
        for (size_t k = 0; k < r; ++k) response[extremal[k]] = ys[k];
        double largest = 0.0;
        for (size_t i = 0; i < n; ++i) {
            error[i] = g.weight[i] * (response[i] - g.wanted[i]);
            largest = std::max(largest, std::abs(error[i]));
        }
        // Local peaks of the error at least |delta| high, band by band.
        const double floor = std::abs(delta) * (1.0 - 1e-9);
        std::vector<size_t> peaks;
        const size_t bands[2][2] = {{0, g.passEnd}, {g.passEnd, n}};
        for (const auto& band : bands) {
            for (size_t i = band[0]; i < band[1]; ++i) {
                const double e = error[i];
                if (std::abs(e) < floor) continue;
                const bool hasLeft = i > band[0], hasRight = i + 1 < band[1];
                const bool peak = e > 0.0 ? (!hasLeft || e >= error[i - 1]) && (!hasRight || e >= error[i + 1])
                                          : (!hasLeft || e <= error[i - 1]) && (!hasRight || e <= error[i + 1]);
                if (peak) peaks.push_back(i);
            }
        }
        // The present points stay candidates: rounding can hide a peak of a
        // wild first guess, and the exchange needs r + 1 of them.
        peaks.insert(peaks.end(), extremal.begin(), extremal.end());
        std::sort(peaks.begin(), peaks.end());
        peaks.erase(std::unique(peaks.begin(), peaks.end()), peaks.end());
        // Alternating signs: of neighbours with the same sign, the larger stays.
        std::vector<size_t> alternating;
        for (size_t i : peaks) {
            if (!alternating.empty() && (error[i] > 0.0) == (error[alternating.back()] > 0.0)) {
                if (std::abs(error[i]) > std::abs(error[alternating.back()])) alternating.back() = i;
            } else {
                alternating.push_back(i);
            }
        }
        if (alternating.size() < r + 1) return false;  // cannot happen with exact arithmetic; keep the last set
        // Too many: an odd surplus loses the smaller end, then pairs of
        // neighbours (which keeps the signs alternating) with the smallest peaks.
        while (alternating.size() > r + 1) {
            const size_t m = alternating.size();
            if ((m - (r + 1)) % 2 == 1) {
                if (std::abs(error[alternating.front()]) < std::abs(error[alternating.back()]))
                    alternating.erase(alternating.begin());
                else
                    alternating.pop_back();
                continue;
            }
            size_t at = 0;
            double smallest = 1e300;
            for (size_t k = 0; k + 1 < m; ++k) {
                const double s = std::max(std::abs(error[alternating[k]]), std::abs(error[alternating[k + 1]]));
                if (s < smallest) {
                    smallest = s;
                    at = k;
                }
            }
            alternating.erase(alternating.begin() + static_cast<std::ptrdiff_t>(at),
                              alternating.begin() + static_cast<std::ptrdiff_t>(at + 2));
        }
        const bool same = alternating == extremal;
        extremal = alternating;
        if (same || largest - std::abs(delta) <= 1e-6 * largest) {
            return true;
        }
    }

    return false;
}

Grid makeGrid(double pass, double stop, double stopWeight, size_t r, int density) {
    Grid g;
    const double spacing = 0.5 / (density * static_cast<double>(r));
    addBand(g, 0.0, pass, 1.0, 1.0, spacing);
    g.weight[0] = kSteadyWeight;
    g.passEnd = g.x.size();
    addBand(g, stop, 0.5, 0.0, stopWeight, spacing);
    return g;
}

}  // namespace

EquirippleLowPass designEquirippleLowPass(int length, double pass, double stop, double stopWeight) {
    EquirippleLowPass result;
    if (length < 3 || length % 2 == 0 || !(pass > 0.0) || !(stop > pass) || !(stop < 0.5) || !(stopWeight > 0.0))
        return result;
    const int half = (length - 1) / 2;
    const size_t r = static_cast<size_t>(half) + 1;  // cosine terms; r + 1 extremal points
    // A coarse grid first, where the exchange from an even spread takes
    // its many steps cheaply, then the fine grid from the points it found,
    // which takes a few.
    const Grid coarse = makeGrid(pass, stop, stopWeight, r, kCoarseDensity);
    const Grid g = makeGrid(pass, stop, stopWeight, r, kGridDensity);
    const size_t n = g.x.size();
    if (n < 2 * (r + 1) || coarse.x.size() < r + 2) return result;
    std::vector<size_t> extremal(r + 1);
    for (size_t k = 0; k <= r; ++k) extremal[k] = k * (coarse.x.size() - 1) / r;
    Fit fit;
    exchange(coarse, r, extremal, fit);
    // Each point to the nearest fine one, kept rising.
    for (size_t k = 0; k <= r; ++k) {
        const double f = coarse.f[extremal[k]];
        size_t i = static_cast<size_t>(std::lower_bound(g.f.begin(), g.f.end(), f) - g.f.begin());
        if (i == n || (i > 0 && f - g.f[i - 1] < g.f[i] - f)) --i;
        if (k > 0 && i <= extremal[k - 1]) i = extremal[k - 1] + 1;
        extremal[k] = std::min(i, n - 1 - (r - k));
    }
    result.converged = exchange(g, r, extremal, fit);
    const std::vector<double>& error = fit.error;

    // The ripples on the grid, from the last error.
    for (size_t i = 0; i < n; ++i) {
        const double e = std::abs(error[i]) / g.weight[i];
        if (i < g.passEnd)
            result.passRipple = std::max(result.passRipple, e);
        else
            result.stopRipple = std::max(result.stopRipple, e);
    }
    // Taps from the response at the length's own frequencies k / length
    // (an inverse cosine transform of the zero-phase response).
    std::vector<double> response(r);
    for (size_t k = 0; k < r; ++k)
        response[k] = interpolate(std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / length), fit.x, fit.y, fit.w, r);
    std::vector<double> cosines(static_cast<size_t>(length));
    for (int m = 0; m < length; ++m) cosines[m] = std::cos(2.0 * std::numbers::pi * m / length);
    result.taps.assign(static_cast<size_t>(length), 0.0);
    for (int j = 0; j <= half; ++j) {
        double s = response[0];
        for (int k = 1; k <= half; ++k) s += 2.0 * response[k] * cosines[static_cast<size_t>((k * j) % length)];
        result.taps[half + j] = result.taps[half - j] = s / length;
    }
    return result;
}

}  // namespace quavora
