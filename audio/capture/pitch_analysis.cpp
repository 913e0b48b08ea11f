#include "capture/pitch_analysis.h"

#include "capture/fft.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace quavora {
namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kClipLevel = 0.98;
constexpr float kClipLevelFloat = 0.98f;
static_assert(static_cast<double>(kClipLevelFloat) >= kClipLevel &&
              static_cast<double>(0.979999959468841552734375f) < kClipLevel);  // the float below it
constexpr double kMaxClippedShare = 0.01;
constexpr double kLowestHz = 50.0;
constexpr double kHighestHz = 1500.0;
constexpr int kStableWindows = 15;          // earlier accepted windows a weak reading must agree with
constexpr double kStableSpreadSemitones = 0.4;
// Voicing across windows. A window below the clarity threshold by at most
// kWeakClarityDrop is voiced when its pitch continues the voiced window before
// it, or after kSteadyOnset windows of steady pitch (an ensemble, a bowed or
// breathy attack): such sounds are less periodic than one clean voice.
constexpr float kWeakClarityDrop = 0.35f;
constexpr float kSteadySemitones = 1.0f;  // the most the pitch moves between windows of one note
constexpr int kSteadyOnset = 2;
// The end of a note: once a window is kTailDropDb below the note's loudest
// and still fading within itself (its last quarter 2 dB, kTailDecayShare,
// below its first), the rest of the note is its release or the room's decay,
// and its pitch is not reported until the sound rises kReattackDb again (or
// a window holds a new attack) or the pitch moves.
constexpr float kTailDropDb = 12.0f;
constexpr double kTailDecayShare = 1.5848931924611136;  // 2 dB in energy
constexpr float kReattackDb = 3.0f;
constexpr double kAttackShare = 4.0;  // a window's last quarter 6 dB above its first: a new attack
// Octave decision: a maximum within kExpectedLagShare of the previous
// window's period is kept when it is clearer than a shorter pick by
// kCloserMargin and that pick is less clear than the clarity threshold.
constexpr double kExpectedLagShare = 0.03;  // about half a semitone
constexpr double kCloserMargin = 0.05;
}  // namespace

PitchAnalysis::PitchAnalysis() { plan(4096); }

void PitchAnalysis::plan(int points) {
    forward_ = fft::plan<double>(fft::Kind::realForward, points);
    inverse_ = fft::plan<double>(fft::Kind::realInverse, points);
    planned_ = points;
    // The padding is zeroed once here; each window then writes only its own
    // samples (the forward transform leaves its input as it was).
    padded.resize(static_cast<size_t>(points));
    std::fill(padded.data(), padded.data() + points, 0.0);
    paddedUsed_ = 0;
    frame.resize(static_cast<size_t>(points));
    spectrum.resize(static_cast<size_t>(points / 2 + 1));
}

PitchEstimate PitchAnalysis::sample(const float* x, int n, int rate, float b, float gateDb) {
    if (x == nullptr || n < 1 || rate < 1) {
        historyCount = 0;
        forgetNote();
        return {kNaN, 0.0f, 0.0f};
    }
    // Sums in four interleaved partial sums (lane k takes samples i + k), in
    // two vectors of two doubles (the width every x86-64 and ARM64 machine
    // has): one running sum would wait on each addition in turn. Each lane
    // adds in the same order as four scalar sums would.
    typedef double Two __attribute__((vector_size(16)));
    Two sum01 = {}, sum23 = {};
    int clipped = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        sum01 += Two{x[i], x[i + 1]};
        sum23 += Two{x[i + 2], x[i + 3]};
    }
    double s0 = sum01[0], s1 = sum01[1], s2 = sum23[0], s3 = sum23[1];
    for (; i < n; ++i) s0 += x[i];
    // Compared in single precision, so that the count vectorises: 0.98f is
    // the smallest float not below 0.98, so the count is the same.
    for (i = 0; i < n; ++i) clipped += std::fabs(x[i]) >= kClipLevelFloat ? 1 : 0;
    const double mean = ((s0 + s1) + (s2 + s3)) / n;
    const Two means = {mean, mean};
    Two squares01 = {}, squares23 = {};
    // The same sums, read on the way at the end of the first quarter and the
    // start of the last one: the energy of the window's head and tail.
    auto squares = [&](int from, int to) {
        for (int k = from; k < to; k += 4) {
            const Two d01 = Two{x[k], x[k + 1]} - means;
            const Two d23 = Two{x[k + 2], x[k + 3]} - means;
            squares01 += d01 * d01;
            squares23 += d23 * d23;
        }
        return (squares01[0] + squares01[1]) + (squares23[0] + squares23[1]);
    };
    const int whole = n - n % 4;
    const int quarter = n / 16 * 4;
    const double headEnergy = squares(0, quarter);
    const double beforeTail = squares(quarter, whole - quarter);
    const double tailEnergy = squares(whole - quarter, whole) - beforeTail;
    i = whole;
    s0 = squares01[0];
    s1 = squares01[1];
    s2 = squares23[0];
    s3 = squares23[1];
    for (; i < n; ++i) s0 += (x[i] - mean) * (x[i] - mean);
    const double power = (s0 + s1) + (s2 + s3);
    const float level = static_cast<float>(std::sqrt(power / n));
    // A window holding NaN or infinity has no finite level and is rejected like silence.
    if (!(level > 0.0f) || !std::isfinite(level) || 20.0 * std::log10(static_cast<double>(level)) < gateDb ||
        static_cast<double>(clipped) / n > kMaxClippedShare) {
        historyCount = 0;
        forgetNote();
        return {kNaN, 0.0f, level};
    }

    const bool decimate = n >= 4096 && rate >= 32000;
    const int m = decimate ? n / 2 : n;
    if (static_cast<int>(work.size()) < m) work.resize(static_cast<size_t>(m));
    if (decimate) {
        for (int i = 0; i < m; ++i) {
            work[static_cast<size_t>(i)] = static_cast<float>((x[2 * i] + x[2 * i + 1]) * 0.5 - mean);
        }
    } else {
        for (int i = 0; i < m; ++i) work[static_cast<size_t>(i)] = static_cast<float>(x[i] - mean);
    }

    float frequency = 0.0f;
    float clarity = 0.0f;
    expectedHz_ = voiced_ ? static_cast<float>(440.0 * std::exp2((lastReported_ - 69.0) / 12.0)) : 0.0f;
    holdBelow_ = b;
    findPitch(work.data(), m, decimate ? rate / 2.0f : static_cast<float>(rate), frequency, clarity);
    expectedHz_ = 0.0f;  // a direct call of findPitch has no note before it
    const float midi = frequency > kLowestHz && frequency < kHighestHz
                           ? static_cast<float>(69.0 + 12.0 * std::log2(static_cast<double>(frequency) / 440.0))
                           : kNaN;

    const bool candidate = !std::isnan(midi) && clarity >= std::max(b - kWeakClarityDrop, 0.45f);
    auto finish = [&](float reported) {
        return voicing({reported, clarity, level}, midi, candidate, tailEnergy > headEnergy * kAttackShare, headEnergy,
                       tailEnergy);
    };
    if (!(clarity >= std::max(b - 0.3f, 0.45f)) || !(clarity >= b || rangeLimited)) {
        historyCount = 0;
        return finish(kNaN);
    }
    std::copy(history + 1, history + 16, history);
    history[15] = midi;
    const int previous = historyCount;
    historyCount = std::min(previous, kStableWindows) + 1;
    if (clarity >= b) return finish(midi);

    // Accepted only because the pick was restricted to the singing range:
    // report it once it agrees with the 15 accepted windows before it.
    if (previous < kStableWindows) return finish(kNaN);
    float lowest = std::numeric_limits<float>::infinity();
    float highest = -std::numeric_limits<float>::infinity();
    for (float h : history) {
        if (std::isnan(h)) continue;
        lowest = std::min(lowest, h);
        highest = std::max(highest, h);
    }
    if (highest - lowest > kStableSpreadSemitones) return finish(kNaN);
    return finish(midi);
}

void PitchAnalysis::forgetNote() {
    lastCandidate_ = kNaN;
    steadyWindows_ = 0;
    voiced_ = false;
    inTail_ = false;
}

PitchEstimate PitchAnalysis::voicing(PitchEstimate e, float candidateMidi, bool candidate, bool attack,
                                     double headEnergy, double tailEnergy) {
    const bool continues = candidate && !std::isnan(lastCandidate_) &&
                           std::fabs(candidateMidi - lastCandidate_) <= kSteadySemitones;
    steadyWindows_ = continues ? steadyWindows_ + 1 : 0;
    lastCandidate_ = candidate ? candidateMidi : kNaN;

    bool report = !std::isnan(e.midi);
    if (!report && candidate && (voiced_ ? continues : !rangeLimited && steadyWindows_ >= kSteadyOnset)) {
        report = true;
        e.midi = candidateMidi;
    }

    // The note's loudness: a new note starts at this window's level.
    const float levelDb = 20.0f * std::log10(e.level);
    if (!candidate) {
        inTail_ = false;
    } else if (!continues) {
        notePeakDb_ = levelDb;
        inTail_ = false;
    } else if (inTail_) {
        if (attack || levelDb > tailFloorDb_ + kReattackDb) {
            inTail_ = false;
            notePeakDb_ = levelDb;
        } else {
            tailFloorDb_ = std::min(tailFloorDb_, levelDb);
        }
    } else {
        notePeakDb_ = std::max(notePeakDb_, levelDb);
        if (report && levelDb < notePeakDb_ - kTailDropDb && headEnergy > tailEnergy * kTailDecayShare) {
            inTail_ = true;
            tailFloorDb_ = levelDb;
        }
    }
    if (inTail_) report = false;
    if (!report) e.midi = kNaN;
    voiced_ = report;
    lastReported_ = e.midi;
    return e;
}

void PitchAnalysis::findPitch(const float* x, int n, float rate, float& frequency, float& clarity) {
    frequency = 0.0f;
    clarity = 0.0f;
    rangeLimited = false;
    if (x == nullptr || n < 1) return;

    size_t fftSize = 1;
    while (fftSize < 2 * static_cast<size_t>(n)) fftSize <<= 1;
    if (static_cast<size_t>(planned_) != fftSize) plan(static_cast<int>(fftSize));
    if (forward_ == nullptr || inverse_ == nullptr) return;
    padded.resize(fftSize);
    frame.resize(fftSize);
    spectrum.resize(fftSize / 2 + 1);
    for (int i = 0; i < n; ++i) padded[static_cast<size_t>(i)] = x[i];
    if (paddedUsed_ > static_cast<size_t>(n)) std::fill(padded.data() + n, padded.data() + paddedUsed_, 0.0);
    paddedUsed_ = static_cast<size_t>(n);

    // Autocorrelation through the power spectrum: a real transform, the
    // squared magnitudes (scaled by 1 / size here, as the inverse is not),
    // and the real inverse into the frame.
    fft::Fftw<double>::forward(forward_, padded.data(), spectrum.data());
    const double scale = 1.0 / static_cast<double>(fftSize);
    for (size_t k = 0; k < spectrum.size(); ++k) {
        const std::complex<double> c = spectrum[k];
        spectrum[k] = std::complex<double>((c.real() * c.real() + c.imag() * c.imag()) * scale, 0.0);
    }
    fft::Fftw<double>::inverse(inverse_, spectrum.data(), frame.data());

    // Normalised square difference: 2 r(t) / sum over the overlap of x[j]^2 + x[j+t]^2.
    // Lags past the point where the overlap's energy runs out are 0.
    nsdf.resize(static_cast<size_t>(n));
    double q = 2.0 * frame[0];
    int t = 0;
    if (q > 0.0) {
        while (t < n) {
            nsdf[static_cast<size_t>(t)] = 2.0 * frame[static_cast<size_t>(t)] / q;
            const double head = x[t];
            const double tail = x[n - 1 - t];
            q -= head * head + tail * tail;
            ++t;
            if (q <= 0.0) break;
        }
    }
    std::fill(nsdf.begin() + t, nsdf.end(), 0.0);

    // Key maxima: the highest point of every positive lobe closed by a
    // downward zero crossing, skipping the lobe at lag 0.
    maxima.clear();
    if (maxima.capacity() < static_cast<size_t>(n)) maxima.reserve(static_cast<size_t>(n));
    bool inLobe = false;
    int candidate = -1;
    double candidateValue = 0.0;
    for (int t = 0; t + 2 < n; ++t) {
        const double a = nsdf[static_cast<size_t>(t)];
        const double c = nsdf[static_cast<size_t>(t) + 1];
        if (a <= 0.0 && c > 0.0) {
            candidate = t + 1;
            candidateValue = c;
            inLobe = true;
        } else if (a > 0.0 && c <= 0.0) {
            if (candidate >= 0) maxima.push_back(candidate);
            inLobe = false;
        } else if (inLobe && c > candidateValue) {
            candidate = t + 1;
            candidateValue = c;
        }
    }
    if (maxima.empty()) return;

    auto value = [&](int lag) { return nsdf[static_cast<size_t>(lag)]; };
    double best = value(maxima.front());
    for (int lag : maxima) best = std::max(best, value(lag));
    int pick = maxima.front();
    for (int lag : maxima) {
        if (value(lag) >= 0.9 * best) {
            pick = lag;
            break;
        }
    }

    const double longest = rate * (1.0 / kLowestHz);
    const double shortest = rate / kHighestHz;

    // Octave decision against the note before: a shorter pick (a higher
    // pitch) that is less clear than the threshold gives way to the maximum
    // where the previous window's pitch was when that one is clearly clearer.
    // Several voices, or a strong upper partial, bring a shorter maximum
    // within 90 % of the best; a leap up by an octave leaves the longer lag no
    // clearer than the new period, and a new note clear in itself is taken.
    if (expectedHz_ > 0.0f && pick <= longest) {
        const double expected = rate / expectedHz_;
        int near = -1;
        for (int lag : maxima) {
            if (std::fabs(lag - expected) <= kExpectedLagShare * expected && (near < 0 || value(lag) > value(near)))
                near = lag;
        }
        if (near > pick && value(near) > value(pick) + kCloserMargin && value(pick) < holdBelow_) pick = near;
    }

    // Below the singing range: choose among the maxima inside 50..1500 Hz.
    if (pick > longest) {
        rangeLimited = true;
        bool any = false;
        double best2 = 0.0;
        for (int lag : maxima) {
            if (lag < shortest || lag > longest) continue;
            best2 = any ? std::max(best2, value(lag)) : value(lag);
            any = true;
        }
        if (!any || best2 <= 0.0) return;
        for (int lag : maxima) {
            if (lag >= shortest && lag <= longest && value(lag) >= 0.9 * best2) {
                pick = lag;
                break;
            }
        }
    }

    // Parabola through the pick and its neighbours.
    const double p = pick;
    const double y0 = value(pick - 1);
    const double y1 = value(pick);
    const double y2 = value(pick + 1);
    const double a = y0 / 2.0 - y1 + y2 / 2.0;
    const double b = y1 * (2.0 * p) - y0 / 2.0 * (2.0 * p + 1.0) - y2 / 2.0 * (2.0 * p - 1.0);
    const double c0 = y0 / 2.0 * p * (p + 1.0) - y1 * (p - 1.0) * (p + 1.0) + y2 / 2.0 * (p - 1.0) * p;
    const double vertex = a == 0.0 ? p : -b / (2.0 * a);
    if (vertex <= 0.0) return;
    frequency = static_cast<float>(rate / vertex);
    clarity = static_cast<float>(std::min(a * vertex * vertex + b * vertex + c0, 1.0));
}

void PitchAnalysis::transform(std::vector<std::complex<double>>& data, bool inverse) {
    fft::complexInPlace(data.data(), data.size(), inverse);
    if (inverse && data.size() > 1) {
        const double scale = 1.0 / static_cast<double>(data.size());
        for (auto& c : data) c *= scale;
    }
}

}  // namespace quavora
