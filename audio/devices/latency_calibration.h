// Automatic latency calibration: the engine plays a short measurement signal
// through the output while it runs, records it through the input, finds it by
// cross-correlation, and answers the latency offset that lines readings and
// takes up with what the singer heard. The caller stores the offset with the
// latency-offset setter; nothing here changes it.
#pragma once

#include <cstddef>
#include <vector>

namespace quavora {

// Result codes of a calibration (the plain function's return value).
enum CalibrationCode : int {
    kCalibrated = 0,
    kCalibrationNotRunning = -1,  // the engine's output does not run
    kCalibrationNoInput = -2,     // the microphone could not be started
    kCalibrationBusy = -3,        // a take is recording, or another calibration runs
    kCalibrationNotFound = -4,    // the signal was not heard clearly (no loopback, too much noise)
    kCalibrationStalled = -5,     // the input delivered too little audio in time
};

struct LatencyCalibration {
    int code = kCalibrationNotRunning;
    // The whole path from the engine to the microphone and back: the offset
    // plus the output and input latencies that the stamps count.
    double roundTripMs = 0.0;
    // The latency offset that makes the stamps agree with what was measured.
    double offsetMs = 0.0;
    // How clearly the signal was found: the normalised correlation at the
    // peak, 0 (not at all) to 1 (exactly the signal, no noise).
    double confidence = 0.0;
};

// Where `signal` lies in `captured`: the lag (in frames, with a sub-frame part)
// of the strongest correlation among lags 0 .. capturedCount - signal size,
// and how clearly it stands out. False when it does not stand out enough
// (confidence is still set).
struct SignalMatch {
    double lag = 0.0;
    double confidence = 0.0;
    double peakToSidelobe = 0.0;
};
bool findSignal(const float* captured, size_t capturedCount, const std::vector<float>& signal, SignalMatch& match);

}  // namespace quavora
