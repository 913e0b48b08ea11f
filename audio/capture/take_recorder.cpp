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
// A block within the tolerance but further than this (song seconds) off its
// segment's line is brought back onto it: the device path moved (an underrun,
// a skipped callback, a corrected stamp), not the song.
constexpr double kRealign = 0.001;
// Seconds of capture a block stays off its line by up to kRealignAtOnce
// before the take is brought back: the stamps of the two directions of the
// path move one at a time and settle over a few measurements, so a small move
// that comes back within this time costs no cut, and one that settles a
// single cut. Larger moves (an underrun, the song heard late after play) are
// brought back at once.
constexpr double kRealignSettle = 0.1;
constexpr double kRealignAtOnce = 0.005;
// How far (song seconds) a take realigns across a jump of the device path.
constexpr double kJumpRealign = 0.1;
constexpr double kJumpWindow = 0.5;  // seconds of capture after a jump that the larger allowance holds
// Seconds of audio captured before the song was first heard that a take keeps.
constexpr double kPreRoll = 1.0;
// Frames over which a realignment blends the take into the audio it goes on
// with, so that a cut or a repeat leaves no step in the waveform (a gap or a
// step is heard as a click and read as a pitch jump).
constexpr int64_t kSpliceFrames = 128;
}  // namespace

void Capture::recordStart() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    recordSamples_.clear();
    recordSegments_.clear();
    recordSplices_.clear();
    recordCursor_ = captureFrames_.load(std::memory_order_acquire);
    recordStartFrame_ = recordCursor_;
    lastPlayedEnd_ = -1;
    pathJumpsSeen_ = pathJumps_.load(std::memory_order_relaxed);
    commandSeen_ = clock_.commandOutputFrame();
    commandHeard_ = true;
    realignUntil_ = -1;
    offLineSince_ = -1;
    takeOpen_ = true;
    recording_.store(true, std::memory_order_release);
}

void Capture::playRequested(HostTime at) { playRequestedNanos_.store(nanosOf(at), std::memory_order_release); }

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
    const int64_t jumps = pathJumps_.load(std::memory_order_relaxed);
    if (jumps != pathJumpsSeen_) {
        // The stamps that show the jump may reach the song clock a buffer or
        // two later: the allowance holds for the next half second of capture.
        pathJumpsSeen_ = jumps;
        realignUntil_ = recordSegments_.empty() ? -1 : recordCursor_ + static_cast<int64_t>(kJumpWindow * rate);
    }
    const int64_t command = clock_.commandOutputFrame();
    if (command != commandSeen_) {
        // A play, pause or seek moves the song itself: what follows it is
        // judged by the ordinary tolerance, so that it starts its segment.
        commandSeen_ = command;
        commandHeard_ = false;
        realignUntil_ = -1;
    }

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
        if (known && playingThen && recordSegments_.empty()) {
            // The first block the song was heard in: the audio captured just
            // before it, since play was asked for (and the recording started;
            // at most kPreRoll), opens the take in the same segment, at the
            // song times before it.
            int64_t preStart = recordStartFrame_;
            if (stamp.frame.value() >= 0) {
                const HostTime requested = hostTime(playRequestedNanos_.load(std::memory_order_acquire));
                preStart = std::max(preStart, timebase_.frameAt(stamp, requested).value());
            }
            const int64_t pre = std::min(recordCursor_ - preStart, static_cast<int64_t>(kPreRoll * rate));
            if (pre > 0 && upTo - (recordCursor_ - pre) <= kCaptureRingFrames) {
                recordSegments_.push_back({0.0, song - static_cast<double>(pre) / rate * tempo, tempo, semitones});
                for (int64_t i = -pre; i < 0; ++i) recordSamples_.push_back(sampleAt(CaptureFrame(recordCursor_ + i)));
            }
        }
        if (known) {
            const double takeSeconds = timebase_.takeTime(static_cast<int64_t>(recordSamples_.size())).value();
            bool newSegment = recordSegments_.empty();
            int64_t skip = 0;
            int64_t pad = 0;
            if (!newSegment) {
                const RecordedSegment& last = recordSegments_.back();
                const double drift = song - (last.songSeconds + (takeSeconds - last.takeSeconds) * last.tempo);
                // Right after the path jumped, a larger drift is the path's,
                // not the song's; but not in the first block heard after a
                // transport command (the path may jump between the command and
                // the moment it is heard), as the command moved the song.
                const bool firstAfterCommand =
                    playingThen && !commandHeard_ && entry.outputFrame.value() >= commandSeen_;
                if (firstAfterCommand) commandHeard_ = true;
                const double tolerance =
                    recordCursor_ < realignUntil_ && !firstAfterCommand ? kJumpRealign : kSegmentTolerance;
                newSegment = last.tempo != tempo || last.semitones != semitones || std::fabs(drift) > tolerance;
                const bool offLine = !newSegment && std::fabs(drift) > kRealign;
                if (!offLine || offLineSince_ < 0) offLineSince_ = offLine ? recordCursor_ : -1;
                if (offLine && (std::fabs(drift) > kRealignAtOnce ||
                                recordCursor_ - offLineSince_ >= static_cast<int64_t>(kRealignSettle * rate))) {
                    // Behind the line the block repeats song time the take
                    // holds already: its first frames go. Ahead of it, the
                    // audio just taken is repeated for the song time no audio
                    // was captured for.
                    const int64_t frames = std::llround(std::fabs(drift) / tempo * rate);
                    if (drift < 0) skip = std::min(frames, n);
                    else pad = frames;
                    // A cut longer than the block goes on in the next one.
                    if (skip + pad == frames) offLineSince_ = -1;
                }
            }
            if (newSegment) recordSegments_.push_back({takeSeconds, song, tempo, semitones});
            // The take goes on with capture frame `from`: later than the
            // cursor to drop song time it holds already, earlier to repeat
            // the audio just taken for song time it has no audio for.
            // A cut the whole block falls into is spliced where the take goes on.
            int64_t from = recordCursor_ + skip - pad;
            const bool spliced = from != recordCursor_ && from < recordCursor_ + n;
            const int64_t blend = std::min<int64_t>(kSpliceFrames, static_cast<int64_t>(recordSamples_.size()));
            if (spliced) recordSplices_.push_back(takeSeconds);
            if (pad > 0 && (from - blend < 0 || upTo - (from - blend) > kCaptureRingFrames)) {
                // The audio to repeat has left the ring: silence stands in.
                recordSamples_.insert(recordSamples_.end(), static_cast<size_t>(pad), 0.0f);
                from = recordCursor_;
            } else if (spliced) {
                const size_t tail = recordSamples_.size() - static_cast<size_t>(blend);
                for (int64_t i = 0; i < blend; ++i) {
                    const float w = static_cast<float>(i + 1) / static_cast<float>(blend + 1);
                    float& s = recordSamples_[tail + static_cast<size_t>(i)];
                    s += w * (sampleAt(CaptureFrame(from - blend + i)) - s);
                }
            }
            for (int64_t i = from; i < recordCursor_ + n; ++i) recordSamples_.push_back(sampleAt(CaptureFrame(i)));
        }
        recordCursor_ += n;
    }
}

std::vector<double> Capture::takeSplices() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return recordSplices_;
}

int64_t Capture::takeLength() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return static_cast<int64_t>(recordSamples_.size());
}

CaptureFrame Capture::recordedUpTo() {
    std::lock_guard<std::mutex> lock(recordMutex_);
    return CaptureFrame(recordCursor_);
}

bool Capture::recordStop(std::vector<float>& samples, std::vector<RecordedSegment>& segments) {
    std::lock_guard<std::mutex> lock(recordMutex_);
    // Without a recording since the last stop there is nothing to hand over,
    // and the take the caller holds stays as it is.
    if (!takeOpen_) return false;
    takeOpen_ = false;
    if (recording_.load(std::memory_order_acquire)) drainLocked(capturedFrames());
    recording_.store(false, std::memory_order_release);
    std::vector<float>().swap(samples);
    std::vector<RecordedSegment>().swap(segments);
    samples = std::move(recordSamples_);
    segments = std::move(recordSegments_);
    recordSamples_.clear();
    recordSegments_.clear();
    return true;
}

}  // namespace quavora
