// Drives an engine the way its devices would, in lockstep and without
// hardware: each step stamps an output buffer as heard now, renders it, stamps
// an input buffer as captured at the same moment, delivers it and drains the
// take recorder. Capture frame c therefore meets output frame c + (difference
// at the first step), and the song clock answers for it exactly.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"

namespace qxtest {

class TakeRig {
public:
    static constexpr int kRate = 48000;
    static constexpr int kBuffer = 480;  // 10 ms, the devices' period

    TakeRig() : handle(qx_create(kRate)), engine(*quavora::liveEngine(handle)) {}
    ~TakeRig() { qx_destroy(handle); }
    TakeRig(const TakeRig&) = delete;
    TakeRig& operator=(const TakeRig&) = delete;

    // One device period. Each captured sample holds its capture frame number
    // times 1e-6, so a take shows which capture frames entered it.
    void step() {
        const quavora::HostTime now = clock();
        if (simulatedClock) simulated += quavora::Timebase(kRate).framesDuration(kBuffer);
        engine.outputBuffer(output.data(), kBuffer, now + outputLatency);
        const int64_t first = engine.capture().capturedFrames().value();
        for (int i = 0; i < kBuffer; ++i) {
            input[static_cast<size_t>(i)] = signal ? signal(first + i) : static_cast<float>((first + i) * 1e-6);
        }
        engine.inputBuffer(input.data(), kBuffer, now);
        drain();
    }
    void seconds(double s) {
        for (int i = 0; i < static_cast<int>(s * kRate / kBuffer + 0.5); ++i) step();
    }
    // What the analysis thread does at each wake-up.
    void drain() {
        if (draining) engine.capture().drainRecording(engine.capture().capturedFrames());
    }
    // Capture frame number of take sample i.
    int64_t frameOf(float sample) const { return std::llround(sample * 1e6); }

    qx_handle handle;
    quavora::Engine& engine;
    bool draining = true;  // false: an analysis thread that stalls
    std::function<float(int64_t)> signal;  // what the microphone hears at a capture frame, instead of its number
    quavora::Nanos outputLatency{0};  // how long after its callback an output buffer is heard
    // Steps at real-time pace on a clock of their own (one period per step)
    // instead of as fast as they run on the host clock.
    bool simulatedClock = false;
    quavora::HostTime simulated = quavora::HostClock::now();
    quavora::HostTime clock() const { return simulatedClock ? simulated : quavora::HostClock::now(); }
    std::vector<float> output = std::vector<float>(2 * kBuffer);
    std::vector<float> input = std::vector<float>(kBuffer);
};

}  // namespace qxtest
