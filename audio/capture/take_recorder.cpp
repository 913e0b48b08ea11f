// The take recorder: the analysis thread drains captured audio into a take
// whose segments map take time to song time through the song clock.
#include <algorithm>
#include <cmath>

#include "capture/capture.h"
#include "engine/transport/transport.h"

namespace quavora {
namespace {
constexpr int64_t kBlockFrames = 256;       // one song-clock query per block
constexpr double kSegmentTolerance = 0.02;  // seconds a block may drift before a new segment starts
}  // namespace

void Capture::recordStart() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    recordSamples_.clear();
    recordSegments_.clear();
    recordCursor_ = captureFrames_.load(std::memory_order_acquire);
    lastPlayedEnd_ = -1;
    recording_.store(true, std::memory_order_release);
}

void Capture::drainRecording(CaptureFrame upTo) {
    if (!recording_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(recordMutex_);
    if (recording_.load(std::memory_order_acquire)) drainLocked(upTo);
}

void Capture::drainLocked(CaptureFrame upToFrame) {
    const int64_t upTo = upToFrame.value();
    if (upTo - recordCursor_ > kCaptureRingFrames) recordCursor_ = upTo - kCaptureRingFrames;
    const Nanos offset = clock_.latencyOffset();
    // The stamp is read once per drain, as one frame and time pair.
    const CaptureStamp stamp = captureStamp();
    const HostTime now = HostClock::now();
    const double rate = timebase_.rate();
    const int64_t bridgeFrames = static_cast<int64_t>(rate / 25.0);

    while (recordCursor_ < upTo) {
        const int64_t n = std::min<int64_t>(upTo - recordCursor_, kBlockFrames);
        bool playingThen = false;
        ClockEntry entry{};
        const HostTime capturedAt =
            stamp.frame.value() < 0 ? now : timebase_.timeOf(stamp, CaptureFrame(recordCursor_));
        double song = clock_.songAtNanos(capturedAt - offset, playingThen, &entry).value();
        double tempo = entry.tempo;
        double semitones = entry.semitones;
        bool known = playingThen;
        const TakeTime takeNow = timebase_.takeTime(static_cast<int64_t>(recordSamples_.size()));
        if (playingThen) {
            lastPlayedEnd_ = recordCursor_ + n;
        } else if (!recordSegments_.empty() && lastPlayedEnd_ >= 0 && recordCursor_ - lastPlayedEnd_ <= bridgeFrames) {
            // Shortly after the clock stopped playing: continue the last segment.
            const RecordedSegment& last = recordSegments_.back();
            song = last.songSeconds + (takeNow.value() - last.takeSeconds) * last.tempo;
            tempo = last.tempo;
            semitones = last.semitones;
            bridgedBlocks_.fetch_add(1, std::memory_order_relaxed);
            known = true;
        }
        if (known) {
            const double takeSeconds = takeNow.value();
            bool newSegment = recordSegments_.empty();
            if (!newSegment) {
                const RecordedSegment& last = recordSegments_.back();
                newSegment = last.tempo != tempo || last.semitones != semitones ||
                             std::fabs(last.songSeconds + (takeSeconds - last.takeSeconds) * last.tempo - song) >
                                 kSegmentTolerance;
            }
            if (newSegment) recordSegments_.push_back({takeSeconds, song, tempo, semitones});
            for (int64_t i = 0; i < n; ++i) recordSamples_.push_back(sampleAt(CaptureFrame(recordCursor_ + i)));
        }
        recordCursor_ += n;
    }
}

int64_t Capture::takeLength() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return static_cast<int64_t>(recordSamples_.size());
}

CaptureFrame Capture::recordedUpTo() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return CaptureFrame(recordCursor_);
}

void Capture::recordStop(std::vector<float>& samples, std::vector<RecordedSegment>& segments) {
    std::lock_guard<std::mutex> lock(recordMutex_);
    if (recording_.load(std::memory_order_acquire)) drainLocked(capturedFrames());
    recording_.store(false, std::memory_order_release);
    std::vector<float>().swap(samples);
    std::vector<RecordedSegment>().swap(segments);
    samples = std::move(recordSamples_);
    segments = std::move(recordSegments_);
    recordSamples_.clear();
    recordSegments_.clear();
}

}  // namespace quavora
