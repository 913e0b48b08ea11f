// The analysis thread: drains the take recorder every 10 ms and measures the
// newest window of the capture ring every 40 ms into the reading ring.
#include <algorithm>
#include <chrono>
#include <thread>

#include "capture/capture.h"
#include "engine/transport/transport.h"

namespace quavora {

// Each pass sleeps 10 ms, then does nothing more unless the microphone is on; readings are taken
// only on passes at least 40 ms after the previous reading.
void Capture::analysisLoop(const std::atomic<bool>& running) {
    using Clock = std::chrono::steady_clock;
    const int rate = timebase_.rate();
    // At 32000 Hz or more the window is 4096 frames, and PitchAnalysis halves it by averaging
    // pairs; at 48000 Hz that is 2048 samples at 24000 Hz, about 85 ms of sound.
    const int windowFrames = rate >= 32000 ? 4096 : 2048;
    std::vector<float> window(static_cast<size_t>(windowFrames), 0.0f);
    Clock::time_point nextAnalysis = Clock::now();

    while (running.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!micActive_.load(std::memory_order_acquire)) continue;
        const CaptureFrame end = capturedFrames();

        drainRecording(end);

        const Clock::time_point now = Clock::now();
        if (now < nextAnalysis) continue;
        // The next deadline counts from this wake-up, not from the last deadline, so a late pass
        // never causes a burst of catch-up readings.
        nextAnalysis = now + std::chrono::milliseconds(40);
        // Before a whole window has been captured, no reading is made, yet the 40 ms deadline has
        // already moved on.
        if (end.value() < windowFrames) continue;

        for (int i = 0; i < windowFrames; ++i) window[static_cast<size_t>(i)] = sampleAt(end - windowFrames + i);
        const PitchEstimate estimate =
            pitchAnalysis_.sample(window.data(), windowFrames, rate, clarityThreshold_.load(std::memory_order_acquire),
                                  levelGateDb_.load(std::memory_order_acquire));

        const Nanos offset = clock_.latencyOffset();
        // The reading is timed at the window's centre; before the first stamped input buffer, the
        // host time of now stands in.
        const HostTime centre = captureTime(end - windowFrames / 2, HostClock::now());
        bool playingThen = false;
        // Subtracting the latency offset gives the song position heard when that sound was made.
        const SongTime song = clock_.songAtNanos(centre - offset, playingThen, nullptr);

        publishReading(PitchReading{song.value(), playingThen, estimate.midi, estimate.clarity, estimate.level});
    }
}

}  // namespace quavora
