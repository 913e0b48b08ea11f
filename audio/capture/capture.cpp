// Microphone capture: the capture ring and level written by the input device
// thread, the capture stamp's host time, and microphone start and stop.
#include <cmath>

#include "engine/engine.h"

namespace quavora {
namespace {
constexpr int64_t kRingMask = Engine::kCaptureRingFrames - 1;
}  // namespace

void Engine::captured(const float* input, int frames) {
    if (input == nullptr || frames < 1) return;
    const int64_t start = captureFrames.load(std::memory_order_relaxed);
    float peak = 0.0f;
    std::atomic<float>* ring = captureRing.data();
    for (int i = 0; i < frames; ++i) {
        const float s = input[i];
        ring[(start + i) & kRingMask].store(s, std::memory_order_relaxed);
        peak = std::fmax(peak, std::fabs(s));
    }
    captureFrames.store(start + frames, std::memory_order_release);
    micLevel.store(std::fmax(peak, micLevel.load(std::memory_order_relaxed) * 0.9f), std::memory_order_relaxed);
}

int64_t Engine::captureNanos(int64_t frame, int64_t fallback) const {
    // The frame is stored after the time: reading it first pairs it with a
    // time at least as new (at most one buffer apart).
    const int64_t stampFrame = captureStampFrame.load(std::memory_order_acquire);
    if (stampFrame < 0) return fallback;
    const int64_t stampNanos = captureStampNanos.load(std::memory_order_acquire);
    return stampNanos + static_cast<int64_t>(static_cast<double>(frame - stampFrame) * 1e9 / sampleRate);
}

bool Engine::micStart() {
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (micActive.load(std::memory_order_acquire)) return true;
    captureFrames.store(0, std::memory_order_release);
    captureStampFrame.store(-1, std::memory_order_release);
    {
        // A recording started while the microphone was off takes the new
        // capture from its first frame instead of waiting for the old count.
        std::lock_guard<std::mutex> recordLock(recordMutex);
        if (recording.load(std::memory_order_acquire)) {
            recordCursor = 0;
            lastPlayedEnd = -1;
        }
    }
    if (!backend || !backend->startInput()) return false;
    micActive.store(true, std::memory_order_release);
    return true;
}

void Engine::micStop() {
    std::lock_guard<std::mutex> lock(deviceMutex);
    micActive.store(false, std::memory_order_release);
    recording.store(false, std::memory_order_release);
    if (backend) backend->stopInput();
    micLevel.store(0.0f, std::memory_order_relaxed);
}

}  // namespace quavora
