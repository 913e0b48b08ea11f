// Automatic latency calibration (application thread). The render thread only
// adds the preallocated signal to its output (LatencyProbe); the capture ring
// already keeps what the microphone heard.
#include "devices/latency_calibration.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <thread>

#include "capture/fft.h"
#include "capture/capture.h"
#include "devices/devices.h"
#include "engine/transport/transport.h"

namespace quavora {
namespace {

// The longest round trip looked for, in seconds.
constexpr double kMaxRoundTrip = 0.5;
// Below these the signal counts as not found.
constexpr double kMinConfidence = 0.1;
constexpr double kMinPeakToSidelobe = 4.0;
constexpr int kAttempts = 12;
// A timing jump is known this long (seconds) after it happened: two timing
// answers 40 ms apart, and the time they take to arrive.
constexpr double kJumpKnownAfter = 0.15;
// Measurements this close (milliseconds) agree.
constexpr double kAgreeMs = 0.5;

size_t nextPowerOfTwo(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

using Clock = std::chrono::steady_clock;

// Waits (polling every 5 ms) until `done` or `seconds` have passed; whether done.
template <typename Done>
bool waitFor(double seconds, Done done) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

bool findSignal(const float* captured, size_t count, const std::vector<float>& signal, SignalMatch& match) {
    match = SignalMatch{};
    const size_t length = signal.size();
    if (captured == nullptr || length == 0 || count < length) return false;
    const size_t lags = count - length + 1;
    const size_t n = nextPowerOfTwo(count + length);
    const size_t bins = n / 2 + 1;

    // Correlation through the spectra: X · conj(S), back to lags.
    fft::Array<float> x(n);
    fft::Array<float> s(n);
    fft::Array<std::complex<float>> xs(bins);
    fft::Array<std::complex<float>> ss(bins);
    std::fill(x.data(), x.data() + n, 0.0f);
    std::fill(s.data(), s.data() + n, 0.0f);
    std::copy(captured, captured + count, x.data());
    std::copy(signal.begin(), signal.end(), s.data());
    auto forward = fft::plan<float>(fft::Kind::realForward, static_cast<int>(n));
    auto inverse = fft::plan<float>(fft::Kind::realInverse, static_cast<int>(n));
    if (forward == nullptr || inverse == nullptr) return false;
    fft::Fftw<float>::forward(forward, x.data(), xs.data());
    fft::Fftw<float>::forward(forward, s.data(), ss.data());
    for (size_t k = 0; k < bins; ++k) xs[k] *= std::conj(ss[k]);
    fft::Fftw<float>::inverse(inverse, xs.data(), x.data());
    const float* corr = x.data();  // unscaled by n

    size_t peak = 0;
    for (size_t k = 1; k < lags; ++k) {
        if (std::fabs(corr[k]) > std::fabs(corr[peak])) peak = k;
    }
    const double peakValue = std::fabs(corr[peak]) / static_cast<double>(n);

    // Normalised correlation at the peak.
    double signalEnergy = 0.0;
    double windowEnergy = 0.0;
    for (size_t i = 0; i < length; ++i) {
        signalEnergy += static_cast<double>(signal[i]) * signal[i];
        windowEnergy += static_cast<double>(captured[peak + i]) * captured[peak + i];
    }
    if (signalEnergy <= 0.0 || windowEnergy <= 0.0) return false;
    match.confidence = std::min(peakValue / std::sqrt(signalEnergy * windowEnergy), 1.0);

    // The strongest other correlation, a few milliseconds away from the peak.
    const size_t guard = std::max<size_t>(length / 64, 8);
    double sidelobe = 0.0;
    for (size_t k = 0; k < lags; ++k) {
        if (k + guard > peak && k < peak + guard) continue;
        sidelobe = std::max(sidelobe, static_cast<double>(std::fabs(corr[k])) / static_cast<double>(n));
    }
    match.peakToSidelobe = sidelobe > 0.0 ? peakValue / sidelobe : 1e9;

    // The peak's sub-frame position from a parabola through it and its neighbours.
    double lag = static_cast<double>(peak);
    if (peak > 0 && peak + 1 < lags) {
        const double a = std::fabs(corr[peak - 1]);
        const double b = std::fabs(corr[peak]);
        const double c = std::fabs(corr[peak + 1]);
        const double denominator = a - 2.0 * b + c;
        if (denominator < 0.0) lag += std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
    }
    match.lag = lag;
    return match.confidence >= kMinConfidence && match.peakToSidelobe >= kMinPeakToSidelobe;
}

LatencyCalibration Devices::calibrateLatency() {
    Capture& capture = peers_.capture;
    Transport& transport = peers_.transport;
    LatencyCalibration result;
    if (calibrating_.exchange(true)) {
        result.code = kCalibrationBusy;
        return result;
    }
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
    } done{calibrating_};
    if (capture.recording()) {
        // The signal would end up in the take.
        result.code = kCalibrationBusy;
        return result;
    }

    // The output runs when rendered frames move on.
    const OutputFrame before = transport.publishedOutputFrames();
    if (!waitFor(2.0, [&] { return transport.publishedOutputFrames() > before; })) {
        result.code = kCalibrationNotRunning;
        return result;
    }

    // The microphone, for this measurement only when it was off.
    const bool micWasOn = capture.active();
    if (!micWasOn && !startMicrophone()) {
        result.code = kCalibrationNoInput;
        return result;
    }
    struct MicOff {
        Devices& devices;
        bool off;
        ~MicOff() {
            if (off) devices.stopMicrophone();
        }
    } micOff{*this, !micWasOn};
    // A fresh input stream settles first (its stamps follow the server's timing).
    if (!micWasOn) std::this_thread::sleep_for(std::chrono::milliseconds(400));

    // Two measurements that agree make the answer. A measurement whose signal
    // was under way when the timing of either path jumped (an underrun, a
    // server held up on a busy machine) placed it with two different lines
    // and is not used; a path that still settles gives measurements that
    // disagree, or a signal heard in two pieces. Up to kAttempts in all.
    std::vector<LatencyCalibration> steady;
    steady.reserve(kAttempts);
    double bestConfidence = 0.0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool jumped = false;
        result = measureLatency(jumped);
        bestConfidence = std::max(bestConfidence, result.confidence);
        // Heard nowhere (no loopback) or no audio at all: measuring again changes nothing.
        if (result.code != kCalibrated &&
            (result.code != kCalibrationNotFound || (result.confidence < kMinConfidence && !jumped))) {
            return result;
        }
        if (result.code != kCalibrated || jumped) continue;
        for (const LatencyCalibration& earlier : steady) {
            if (std::fabs(result.offsetMs - earlier.offsetMs) <= kAgreeMs) {
                result.offsetMs = 0.5 * (result.offsetMs + earlier.offsetMs);
                result.roundTripMs = 0.5 * (result.roundTripMs + earlier.roundTripMs);
                result.confidence = std::min(result.confidence, earlier.confidence);
                return result;
            }
        }
        steady.push_back(result);
    }
    // No two agreed: not clear enough to answer.
    result = LatencyCalibration{};
    result.code = kCalibrationNotFound;
    result.confidence = bestConfidence;
    return result;
}

LatencyCalibration Devices::measureLatency(bool& jumped) {
    Capture& capture = peers_.capture;
    LatencyCalibration result;
    const std::vector<float>& signal = probe_.signal();
    const int64_t window = static_cast<int64_t>(signal.size()) + static_cast<int64_t>(kMaxRoundTrip * peers_.sampleRate);
    const CaptureFrame from = capture.capturedFrames();
    // The capture stamps in force while the signal comes back, so that it is
    // placed with the stamps that placed the audio around it.
    std::vector<CaptureStamp> stamps;
    stamps.reserve(1024);
    // How many timing jumps the engine had counted when the capture reached
    // a frame (noted as the capture goes on).
    struct JumpsAt {
        int64_t frame, jumps;
    };
    std::vector<JumpsAt> jumpsAt;
    jumpsAt.reserve(1024);
    auto noteStamp = [&] {
        const CaptureStamp st = capture.captureStamp();
        if (st.frame.value() >= 0 && (stamps.empty() || stamps.back().frame != st.frame) && stamps.size() < 1024) {
            stamps.push_back(st);
        }
        const int64_t frames = capture.capturedFrames().value();
        if ((jumpsAt.empty() || jumpsAt.back().frame != frames) && jumpsAt.size() < 1024) {
            jumpsAt.push_back({frames, capture.pathJumps()});
        }
    };
    const int64_t jumpsAtArm = capture.pathJumps();
    probe_.arm();
    const double signalSeconds = static_cast<double>(signal.size()) / peers_.sampleRate;
    const bool played = waitFor(1.0 + signalSeconds, [&] {
        noteStamp();
        return probe_.finished();
    });
    const int64_t startFrame = probe_.startedAt();
    const bool stamped = probe_.hadStamp();
    const HostTime heardAt = probe_.heardAt();
    probe_.disarm();
    if (!played || startFrame < 0 || !stamped) {
        result.code = kCalibrationNotRunning;
        return result;
    }
    if (!waitFor(kMaxRoundTrip + 1.0, [&] {
            noteStamp();
            return capture.capturedFrames() - from >= window;
        })) {
        result.code = kCalibrationStalled;
        return result;
    }
    if (capture.capturedFrames() - from > Capture::kCaptureRingFrames) {
        result.code = kCalibrationStalled;  // overwritten before it was read
        return result;
    }

    std::vector<float> heard(static_cast<size_t>(window));
    for (int64_t i = 0; i < window; ++i) heard[static_cast<size_t>(i)] = capture.sampleAt(from + i);
    SignalMatch match;
    const bool found = findSignal(heard.data(), heard.size(), signal, match);
    result.confidence = match.confidence;
    if (!found) {
        jumped = capture.pathJumps() != jumpsAtArm;
        result.code = kCalibrationNotFound;
        return result;
    }

    // When the stamps said the signal's first frame was heard, and when they
    // said it entered the microphone (the first stamp at or after it): their
    // difference is the offset.
    const double at = static_cast<double>(from.value()) + match.lag;
    noteStamp();
    const CaptureStamp* in = nullptr;
    for (const CaptureStamp& st : stamps) {
        if (static_cast<double>(st.frame.value()) >= at) {
            in = &st;
            break;
        }
    }
    if (in == nullptr) in = stamps.empty() ? nullptr : &stamps.back();
    if (in == nullptr) {
        result.code = kCalibrationStalled;
        return result;
    }
    // A jump from the signal's start until it was heard to its end (and a
    // little longer: a jump is known two timing answers after it happened)
    // placed it with two different lines. Later jumps do not matter.
    const double settled = at + static_cast<double>(signal.size()) + kJumpKnownAfter * peers_.sampleRate;
    int64_t jumpsThen = capture.pathJumps();
    for (const JumpsAt& j : jumpsAt) {
        if (static_cast<double>(j.frame) >= settled) {
            jumpsThen = j.jumps;
            break;
        }
    }
    jumped = jumpsThen != jumpsAtArm;
    const double capturedAt =
        static_cast<double>(nanosOf(in->time)) + (at - static_cast<double>(in->frame.value())) * 1e9 / peers_.sampleRate;
    result.offsetMs = (capturedAt - static_cast<double>(nanosOf(heardAt))) * 1e-6;
    result.roundTripMs = result.offsetMs + outputLatencyMs() + inputLatencyMs();
    result.code = kCalibrated;
    return result;
}

}  // namespace quavora
