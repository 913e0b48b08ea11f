// Transport and song clock: commands that the render thread applies at its next
// chunk, the clock ring it writes, and the queries that turn host time into song
// position.
#include "engine/transport/transport.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "base/limits.h"
#include "base/relaxed_fields.h"

namespace quavora {

namespace {

constexpr int64_t kClockReadable = 2040;  // the 8 oldest slots are never read

}  // namespace

HostClock::time_point HostClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return hostTime(static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

Transport::Transport(int sampleRate, OutputLatencySource& latency) : timebase_(sampleRate), latency_(latency) {}

// ---- commands (application threads) ----

void Transport::play() {
    // A pending seek stays in place: playback starts from its target.
    int64_t expected = -1;
    transportCommand_.compare_exchange_strong(expected, -2, std::memory_order_acq_rel);
    ended_.store(false, std::memory_order_release);
    playing_.store(true, std::memory_order_release);
}

void Transport::pause() {
    playing_.store(false, std::memory_order_release);
    // A pending seek wins over the pause.
    int64_t expected = -1;
    transportCommand_.compare_exchange_strong(expected, -3, std::memory_order_acq_rel);
}

void Transport::seek(double seconds) {
    double frame = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0) * timebase_.rate();
    // Positions beyond what a frame count can hold are taken as the farthest one.
    frame = std::min(frame, 4.0e18);
    transportCommand_.store(std::llround(frame), std::memory_order_release);
}

// Requests are checked here, when they are made (limits.h): a value the engine
// cannot use is refused and the one in force stays; the render thread and the
// clock only ever see values in range.
void Transport::setTempo(double tempo) {
    if (const auto t = limits::tempo(tempo)) tempoRequest_.store(*t, std::memory_order_release);
}
void Transport::setSemitones(double semitones) {
    if (const auto s = limits::semitones(semitones)) semitonesRequest_.store(*s, std::memory_order_release);
}
void Transport::setDuration(double seconds) { durationSeconds_.store(seconds, std::memory_order_release); }
void Transport::setOutputDelayMs(double ms) {
    if (const auto d = limits::delayMs(ms)) outputDelayMs_.store(*d, std::memory_order_release);
}
void Transport::setLatencyOffsetMs(double ms) {
    if (const auto d = limits::delayMs(ms)) latencyOffsetMs_.store(*d, std::memory_order_release);
}
bool Transport::playing() const { return playing_.load(std::memory_order_acquire); }
bool Transport::consumeEnded() { return ended_.exchange(false); }
double Transport::outputDelayMs() const { return outputDelayMs_.load(std::memory_order_acquire); }
Nanos Transport::latencyOffset() const { return nanosFromMs(latencyOffsetMs_.load(std::memory_order_acquire)); }

// ---- output device thread ----

void Transport::stampOutput(HostTime heardAt) {
    // Buffers skipped since the last render call were handed to the device
    // too: the next buffer begins after them.
    outputStamp_.store(
        publishedOutputFrames_.load(std::memory_order_acquire) + skippedFrames_.load(std::memory_order_acquire),
        nanosOf(heardAt));
}

// ---- render thread ----

std::optional<SongFrame> Transport::applyCommand() {
    int64_t cmd = transportCommand_.load(std::memory_order_acquire);
    if (cmd == -1) return std::nullopt;
    int64_t target = -1;
    for (;;) {
        if (cmd == -1) return std::nullopt;  // the application took it back: nothing left to apply
        if (cmd == -3) {
            target = std::llround(timebase_.songFrame(heardInCallback()).value());
        } else if (cmd == -2) {
            target = std::llround(songFrame_.value());
        } else {
            target = cmd;
        }
        commandSongFrame_.store(static_cast<double>(target), std::memory_order_release);
        commandOutputFrame_.store(outputFrames_.value(), std::memory_order_release);
        // A command written meanwhile replaces this one.
        if (transportCommand_.compare_exchange_strong(cmd, -1, std::memory_order_acq_rel)) break;
    }
    if (target < 0) return std::nullopt;
    songFrame_ = SongFrame(static_cast<double>(target));
    return songFrame_;
}

std::optional<RateChange> Transport::pendingRateChange() const {
    const double tempo = tempoRequest_.load(std::memory_order_acquire);
    const double semitones = semitonesRequest_.load(std::memory_order_acquire);
    if (tempo == appliedTempo_ && semitones == appliedSemitones_) return std::nullopt;
    // A tempo that is not a positive number, or a transposition that is not
    // finite, would stop the song clock or break the stretcher: it keeps the
    // value in force instead.
    const bool tempoOk = std::isfinite(tempo) && tempo > 0.0;
    const bool semitonesOk = std::isfinite(semitones);
    const double newTempo = tempoOk ? tempo : appliedTempo_;
    const double newSemitones = semitonesOk ? semitones : appliedSemitones_;
    if (newTempo == appliedTempo_ && newSemitones == appliedSemitones_) return std::nullopt;
    return RateChange{newTempo, newSemitones};
}

void Transport::applyRate(const RateChange& change) {
    appliedTempo_ = change.tempo;
    appliedSemitones_ = change.semitones;
}

ChunkWindow Transport::beginChunk(int n) const {
    ChunkWindow w;
    w.start = timebase_.songTime(songFrame_);
    w.songPerFrame = appliedTempo_ / timebase_.rate();
    w.playing = playing_.load(std::memory_order_acquire);
    w.duration = durationSeconds_.load(std::memory_order_acquire);
    w.frames = n;
    w.ends = false;
    if (w.playing && w.duration > 0.0) {
        const double s = w.start.value();
        const double r = w.songPerFrame;
        const double left = std::max((w.duration - s) / r, 0.0);
        if (left < n) w.frames = static_cast<int>(std::max(std::ceil(left - 1e-7), 0.0));
        w.ends = r * w.frames + s >= w.duration - 1e-9;
    }
    return w;
}

void Transport::advance(int frames) { songFrame_ += appliedTempo_ * frames; }

void Transport::endSong(const ChunkWindow& w) {
    songFrame_ = timebase_.songFrame(SongTime(w.duration));
    playing_.store(false, std::memory_order_release);
    ended_.store(true, std::memory_order_release);
}

void Transport::writeChunkEntry(const ChunkWindow& w) {
    writeClock(outputFrames_, w.start, w.playing ? w.songPerFrame : 0.0, w.playing);
}

void Transport::writeEndEntry(const ChunkWindow& w) {
    writeClock(outputFrames_ + w.frames, SongTime(w.duration), 0.0, false);
}

void Transport::finishChunk(int frames) { outputFrames_ += frames; }

void Transport::publish() { publishedOutputFrames_.store(outputFrames_.value(), std::memory_order_release); }

void Transport::skipBuffer(int frames) { skippedFrames_.fetch_add(frames, std::memory_order_acq_rel); }

void Transport::applySkipped() {
    const int64_t frames = skippedFrames_.exchange(0, std::memory_order_acq_rel);
    if (frames <= 0) return;
    writeClock(outputFrames_, timebase_.songTime(songFrame_), 0.0, false);
    outputFrames_ += frames;
    publish();
}

void Transport::writeClock(OutputFrame at, SongTime song, double songPerFrame, bool isPlaying) {
    const int64_t n = clockCount_.load(std::memory_order_relaxed);
    Slot& e = clockRing_[static_cast<size_t>(n % kClockEntries)];
    putRelaxed(e.outputFrame, at.value());
    putRelaxed(e.songSeconds, song.value());
    putRelaxed(e.songPerFrame, songPerFrame);
    putRelaxed(e.playing, isPlaying);
    putRelaxed(e.tempo, appliedTempo_);
    putRelaxed(e.semitones, appliedSemitones_);
    clockCount_.store(n + 1, std::memory_order_release);
}

SongTime Transport::heardInCallback() const {
    const OutputStamp stamp = outputStamp();
    if (stamp.frame.value() < 0) return timebase_.songTime(songFrame_);
    const OutputFrame f = timebase_.frameAt(stamp, HostClock::now());
    if (f.value() < commandOutputFrame_.load(std::memory_order_acquire)) {
        return timebase_.songTime(SongFrame(commandSongFrame_.load(std::memory_order_acquire)));
    }
    SongTime result;
    clockAt(f, result);
    return limitToSong(result);
}

// ---- clock queries (any thread) ----

OutputStamp Transport::outputStamp() const {
    int64_t frame = 0;
    int64_t nanos = 0;
    outputStamp_.load(frame, nanos);
    return {OutputFrame(frame), hostTime(nanos)};
}

OutputFrame Transport::publishedOutputFrames() const {
    return OutputFrame(publishedOutputFrames_.load(std::memory_order_acquire));
}

int64_t Transport::clockCount() const { return clockCount_.load(std::memory_order_acquire); }

OutputFrame Transport::frameAtNanos(HostTime t) const {
    const OutputStamp stamp = outputStamp();
    if (stamp.frame.value() >= 0) return timebase_.frameAt(stamp, t);
    // No output callback yet (offline rendering): the rendered frames minus the latency.
    double latencyMs = cachedOutputLatencyMs_.load(std::memory_order_acquire);
    double measured = 0.0;
    if (latency_.tryOutputLatencyMs(measured)) {
        latencyMs = measured + outputDelayMs_.load(std::memory_order_acquire);
        cachedOutputLatencyMs_.store(latencyMs, std::memory_order_release);
    }
    return publishedOutputFrames() - timebase_.framesInMs(latencyMs);
}

ClockEntry Transport::clockAt(OutputFrame frame, SongTime& songSeconds) const {
    const int64_t count = clockCount_.load(std::memory_order_acquire);
    ClockEntry found;
    if (count == 0) {
        songSeconds = SongTime(0.0);
        return found;
    }
    const int64_t oldest = std::max<int64_t>(count - kClockReadable, 0);
    int64_t pick = oldest;
    for (int64_t j = count - 1; j >= oldest; --j) {
        const Slot& e = clockRing_[static_cast<size_t>(j % kClockEntries)];
        if (getRelaxed(e.outputFrame) <= frame.value()) {
            pick = j;
            break;
        }
    }
    found = entry(pick);
    songSeconds = found.songSeconds +
                  found.songPerFrame * static_cast<double>(std::max<int64_t>(frame - found.outputFrame, 0));
    return found;
}

ClockEntry Transport::entry(int64_t n) const {
    ClockEntry found;
    const Slot& e = clockRing_[static_cast<size_t>(n % kClockEntries)];
    found.outputFrame = OutputFrame(getRelaxed(e.outputFrame));
    found.songSeconds = SongTime(getRelaxed(e.songSeconds));
    found.songPerFrame = getRelaxed(e.songPerFrame);
    found.playing = getRelaxed(e.playing);
    found.tempo = getRelaxed(e.tempo);
    found.semitones = getRelaxed(e.semitones);
    return found;
}

SongTime Transport::songAtNanos(HostTime t, bool& isPlaying, ClockEntry* entry) const {
    SongTime seconds;
    const ClockEntry e = clockAt(frameAtNanos(t), seconds);
    isPlaying = e.playing;
    if (entry != nullptr) *entry = e;
    return seconds;
}

SongTime Transport::songAtCapture(HostTime t) const {
    bool isPlaying = false;
    // The caller's time may be any 64-bit value: the shift saturates.
    return songAtNanos(shifted(t, -latencyOffset()), isPlaying, nullptr);
}

double Transport::position() const {
    SongTime result;
    const int64_t cmd = transportCommand_.load(std::memory_order_acquire);
    if (cmd >= 0) {
        // A pending seek shows its target at once.
        result = timebase_.songTime(SongFrame(static_cast<double>(cmd)));
    } else {
        const OutputFrame f = heardNow();
        if (f.value() < commandOutputFrame_.load(std::memory_order_acquire)) {
            result = timebase_.songTime(SongFrame(commandSongFrame_.load(std::memory_order_acquire)));
        } else {
            clockAt(f, result);
        }
    }
    return limitToSong(result).value();
}

OutputFrame Transport::heardNow() const {
    // Nothing beyond the last rendered frame can be heard: when the output
    // stops (qx_stop, a device switch) the position stops there instead of
    // running on with the last stamp.
    const int64_t f = std::min(frameAtNanos(HostClock::now()).value(), publishedOutputFrames().value());
    // A restarted device stamps frames that are heard only after its latency,
    // and a callback that comes late moves the stamp back a little: the frame
    // reported here never goes back, it waits until the device catches up.
    int64_t seen = latestHeardFrame_.load(std::memory_order_relaxed);
    while (f > seen && !latestHeardFrame_.compare_exchange_weak(seen, f, std::memory_order_relaxed)) {
    }
    return OutputFrame(std::max(f, seen));
}

SongTime Transport::limitToSong(SongTime t) const {
    double result = t.value();
    const double duration = durationSeconds_.load(std::memory_order_acquire);
    if (duration > 0.0 && result > duration) result = duration;
    return SongTime(std::max(result, 0.0));
}

}  // namespace quavora
