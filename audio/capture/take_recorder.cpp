// The take recorder: the analysis thread drains captured audio into a take
// whose segments map take time to song time through the song clock.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/engine.h"

namespace quavora {
namespace {
constexpr int64_t kRingMask = Engine::kCaptureRingFrames - 1;
constexpr int64_t kBlockFrames = 256;       // one song-clock query per block
constexpr double kSegmentTolerance = 0.02;  // seconds a block may drift before a new segment starts
}  // namespace

void Engine::recordStart() {
    std::lock_guard<std::mutex> lock(recordMutex);
    recordSamples.clear();
    recordSegments.clear();
    recordCursor = captureFrames.load(std::memory_order_acquire);
    lastPlayedEnd = -1;
    recording.store(true, std::memory_order_release);
}

void Engine::drainRecording(long long upTo) {
    if (upTo - recordCursor > kCaptureRingFrames) recordCursor = upTo - kCaptureRingFrames;
    const double offsetMs = latencyOffsetMs.load(std::memory_order_acquire);
    const int64_t offsetNanos = static_cast<int64_t>(offsetMs * 1e6);
    // The stamp is read once per drain, as one frame and time pair.
    const int64_t stampFrame = captureStampFrame.load(std::memory_order_acquire);
    const int64_t stampNanos = captureStampNanos.load(std::memory_order_acquire);
    const int64_t now = nowNanos();
    const double rate = sampleRate;
    const int64_t bridgeFrames = static_cast<int64_t>(rate / 25.0);
    const std::atomic<float>* ring = captureRing.data();

    while (recordCursor < upTo) {
        const int64_t n = std::min<int64_t>(upTo - recordCursor, kBlockFrames);
        bool playingThen = false;
        ClockEntry entry{};
        const int64_t capturedAt =
            stampFrame < 0 ? now
                           : stampNanos + static_cast<int64_t>(static_cast<double>(recordCursor - stampFrame) * 1e9 / rate);
        double song = songAtNanos(capturedAt - offsetNanos, playingThen, &entry);
        double tempo = entry.tempo;
        double semitones = entry.semitones;
        bool known = playingThen;
        if (playingThen) {
            lastPlayedEnd = recordCursor + n;
        } else if (!recordSegments.empty() && lastPlayedEnd >= 0 && recordCursor - lastPlayedEnd <= bridgeFrames) {
            // Shortly after the clock stopped playing: continue the last segment.
            const RecordedSegment& last = recordSegments.back();
            const double takeSeconds = static_cast<double>(recordSamples.size()) / rate;
            song = last.songSeconds + (takeSeconds - last.takeSeconds) * last.tempo;
            tempo = last.tempo;
            semitones = last.semitones;
            bridgedBlocks.fetch_add(1, std::memory_order_relaxed);
            known = true;
        }
        if (known) {
            const double takeSeconds = static_cast<double>(recordSamples.size()) / rate;
            bool newSegment = recordSegments.empty();
            if (!newSegment) {
                const RecordedSegment& last = recordSegments.back();
                newSegment = last.tempo != tempo || last.semitones != semitones ||
                             std::fabs(last.songSeconds + (takeSeconds - last.takeSeconds) * last.tempo - song) >
                                 kSegmentTolerance;
            }
            if (newSegment) recordSegments.push_back({takeSeconds, song, tempo, semitones});
            for (int64_t i = 0; i < n; ++i) recordSamples.push_back(ring[(recordCursor + i) & kRingMask].load(std::memory_order_relaxed));
        }
        recordCursor += n;
    }
}

void Engine::recordStop(std::vector<float>& samples, std::vector<RecordedSegment>& segments) {
    std::lock_guard<std::mutex> lock(recordMutex);
    if (recording.load(std::memory_order_acquire)) drainRecording(captureFrames.load(std::memory_order_acquire));
    recording.store(false, std::memory_order_release);
    std::vector<float>().swap(samples);
    std::vector<RecordedSegment>().swap(segments);
    samples = std::move(recordSamples);
    segments = std::move(recordSegments);
    recordSamples.clear();
    recordSegments.clear();
    if (std::getenv("QUAVORA_AUDIO_STATS") != nullptr) {
        std::fprintf(stderr,
                     "quavora audio: take %.2f s in %zu segments; silent callbacks %lld, slow callbacks %lld "
                     "(slowest %lld us), bridged blocks %lld\n",
                     static_cast<double>(samples.size()) / sampleRate, segments.size(),
                     static_cast<long long>(silentCallbacks.load()), static_cast<long long>(slowCallbacks.load()),
                     static_cast<long long>(slowestCallbackUs.load()), static_cast<long long>(bridgedBlocks.load()));
    }
}

}  // namespace quavora
