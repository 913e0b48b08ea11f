// Microphone capture: the capture ring and level written by the input device
// thread, the capture stamp's host time, and the microphone's start and stop.
#include "capture/capture.h"

#include <cmath>

namespace quavora {
namespace {
constexpr int64_t kRingMask = Capture::kCaptureRingFrames - 1;
}  // namespace

Capture::Capture(int sampleRate, const Transport& clock)
    : timebase_(sampleRate), clock_(clock), captureRing_(kCaptureRingFrames) {}

// ---- input device thread ----

void Capture::stamp(HostTime firstFrameAt) {
    captureStamp_.store(captureFrames_.load(std::memory_order_acquire), nanosOf(firstFrameAt));
}

void Capture::captured(const float* input, int frames) {
    if (input == nullptr || frames < 1) return;
    const int64_t start = captureFrames_.load(std::memory_order_relaxed);
    float peak = 0.0f;
    std::atomic<float>* ring = captureRing_.data();
    for (int i = 0; i < frames; ++i) {
        const float s = input[i];
        ring[(start + i) & kRingMask].store(s, std::memory_order_relaxed);
        peak = std::fmax(peak, std::fabs(s));
    }
    captureFrames_.store(start + frames, std::memory_order_release);
    micLevel_.store(std::fmax(peak, micLevel_.load(std::memory_order_relaxed) * 0.9f), std::memory_order_relaxed);
}

// ---- application threads ----

bool Capture::active() const { return micActive_.load(std::memory_order_acquire); }

void Capture::prepareStart() {
    captureFrames_.store(0, std::memory_order_release);
    captureStamp_.store(-1, 0);
    // A recording started while the microphone was off takes the new capture
    // from its first frame instead of waiting for the old count.
    std::lock_guard<std::mutex> recordLock(recordMutex_);
    if (recording_.load(std::memory_order_acquire)) {
        recordCursor_ = 0;
        recordStartFrame_ = 0;
        lastPlayedEnd_ = -1;
    }
}

void Capture::setActive(bool on) { micActive_.store(on, std::memory_order_release); }

void Capture::stopping() { micActive_.store(false, std::memory_order_release); }

void Capture::stopped() {
    {
        // A recording ends with the microphone, but keeps everything captured
        // up to the input's last buffer.
        std::lock_guard<std::mutex> lock(recordMutex_);
        if (recording_.load(std::memory_order_acquire)) drainLocked(capturedFrames());
        recording_.store(false, std::memory_order_release);
    }
    micLevel_.store(0.0f, std::memory_order_relaxed);
}

float Capture::level() const { return micLevel_.load(std::memory_order_acquire); }

void Capture::setPitchParams(float gateDb, float clarityThreshold) {
    levelGateDb_.store(gateDb, std::memory_order_release);
    clarityThreshold_.store(clarityThreshold, std::memory_order_release);
}

bool Capture::recording() const { return recording_.load(std::memory_order_acquire); }

int64_t Capture::bridgedBlocks() const { return bridgedBlocks_.load(std::memory_order_relaxed); }

// ---- any thread ----

CaptureFrame Capture::capturedFrames() const { return CaptureFrame(captureFrames_.load(std::memory_order_acquire)); }

CaptureStamp Capture::captureStamp() const {
    int64_t frame = 0;
    int64_t nanos = 0;
    captureStamp_.load(frame, nanos);
    return {CaptureFrame(frame), hostTime(nanos)};
}

HostTime Capture::captureTime(CaptureFrame frame, HostTime fallback) const {
    const CaptureStamp s = captureStamp();
    if (s.frame.value() < 0) return fallback;
    return timebase_.timeOf(s, frame);
}

float Capture::sampleAt(CaptureFrame frame) const {
    return captureRing_[static_cast<size_t>(frame.value() & kRingMask)].load(std::memory_order_relaxed);
}

}  // namespace quavora
