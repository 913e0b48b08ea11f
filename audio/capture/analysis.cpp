// The analysis thread: drains the take recorder every 10 ms and measures the
// newest window of the capture ring every 40 ms into the reading ring.
#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/engine.h"

namespace quavora {

void Engine::analysisLoop() {
    using Clock = std::chrono::steady_clock;
    const int windowFrames = sampleRate >= 32000 ? 4096 : 2048;
    std::vector<float> window(static_cast<size_t>(windowFrames), 0.0f);
    const std::atomic<float>* ring = captureRing.data();
    Clock::time_point nextAnalysis = Clock::now();

    while (analysisRunning.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!micActive.load(std::memory_order_acquire)) continue;
        const int64_t end = captureFrames.load(std::memory_order_acquire);

        if (recording.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(recordMutex);
            if (recording.load(std::memory_order_acquire)) drainRecording(end);
        }

        const Clock::time_point now = Clock::now();
        if (now < nextAnalysis) continue;
        nextAnalysis = now + std::chrono::milliseconds(40);
        if (end < windowFrames) continue;

        for (int i = 0; i < windowFrames; ++i) {
            window[static_cast<size_t>(i)] =
                ring[(end - windowFrames + i) & (kCaptureRingFrames - 1)].load(std::memory_order_relaxed);
        }
        const PitchEstimate estimate =
            pitchAnalysis.sample(window.data(), windowFrames, sampleRate, clarityThreshold.load(std::memory_order_acquire),
                                 levelGateDb.load(std::memory_order_acquire));

        const int64_t offsetNanos = static_cast<int64_t>(latencyOffsetMs.load(std::memory_order_acquire) * 1e6);
        const int64_t centre = captureNanos(end - windowFrames / 2, nowNanos());
        bool playingThen = false;
        const double song = songAtNanos(centre - offsetNanos, playingThen, nullptr);

        const int64_t w = readingsWritten.load(std::memory_order_relaxed);
        pitchReadings[static_cast<size_t>(w % kReadingRing)] =
            PitchReading{song, playingThen, estimate.midi, estimate.clarity, estimate.level};
        readingsWritten.store(w + 1, std::memory_order_release);
    }
}

}  // namespace quavora
