// Transport and song clock: backing-track slots, play/pause/seek commands that
// the render thread applies at its next chunk, the clock ring it writes, and the
// queries that turn host time into song position.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/engine.h"
#include "files/file_layer.h"

namespace quavora {

namespace {

// Read-only mapping of a whole cache file; null when it cannot be mapped. Every
// page is touched here, on the application thread, so that the render thread
// takes no page faults when it first reads the track.
const void* mapReadOnly(const char* path, uint64_t& size) {
    unsigned long mappedSize = 0;
    void* p = mapFile(path, &mappedSize);
    if (p == nullptr) return nullptr;
    size = mappedSize;
    ::madvise(p, static_cast<size_t>(size), MADV_WILLNEED);
    const long page = std::max(::sysconf(_SC_PAGESIZE), 1L);
    const auto* bytes = static_cast<const volatile unsigned char*>(p);
    unsigned char sum = 0;
    for (uint64_t i = 0; i < size; i += static_cast<uint64_t>(page)) sum = static_cast<unsigned char>(sum + bytes[i]);
    (void)sum;
    return p;
}

void unmapRegion(const void* p, uint64_t size) {
    unmapFile(const_cast<void*>(p), static_cast<unsigned long>(size));
}

uint32_t readLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Clock slots are read by other threads while the render thread writes newer
// ones; every field access is atomic so that a reader never sees a torn value.
template <typename T>
void putRelaxed(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <typename T>
T getRelaxed(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

constexpr int64_t kClockReadable = 2040;  // the 8 oldest slots are never read

}  // namespace

// ---- tracks ----

bool Engine::setTrack(int slot, const char* path) {
    if (static_cast<unsigned>(slot) >= static_cast<unsigned>(kTrackSlots)) return false;
    const void* mapping = nullptr;
    uint64_t mappingSize = 0;
    const int16_t* samples = nullptr;
    int64_t frames = 0;
    int channels = 2;
    if (path != nullptr && path[0] != '\0') {
        mapping = mapReadOnly(path, mappingSize);
        if (mapping == nullptr) return false;
        const auto* head = static_cast<const unsigned char*>(mapping);
        const uint32_t headerChannels = mappingSize >= 16 ? readLe32(head + 8) : 0;
        if (mappingSize < 16 || std::memcmp(head, "QPCM", 4) != 0 || (headerChannels != 1 && headerChannels != 2)) {
            unmapRegion(mapping, mappingSize);
            return false;
        }
        channels = static_cast<int>(headerChannels);
        samples = reinterpret_cast<const int16_t*>(head + 16);
        const int64_t present = static_cast<int64_t>((mappingSize - 16) / (static_cast<uint64_t>(channels) * 2));
        frames = std::min(static_cast<int64_t>(readLe32(head + 12)), present);
    }
    const void* oldMapping;
    uint64_t oldSize;
    {
        std::lock_guard<std::mutex> lock(renderMutex);
        Track& t = tracks[static_cast<size_t>(slot)];
        oldMapping = t.mapping;
        oldSize = t.mappingSize;
        t.mapping = mapping;
        t.mappingSize = mappingSize;
        t.samples = samples;
        t.frames = frames;
        t.channels = channels;
    }
    unmapRegion(oldMapping, oldSize);
    return true;
}

void Engine::unmap(Track& track) {
    unmapRegion(track.mapping, track.mappingSize);
    track.mapping = nullptr;
    track.mappingSize = 0;
    track.samples = nullptr;
    track.frames = 0;
}

// ---- commands (application threads) ----

void Engine::play() {
    if (deviceMutex.try_lock()) {
        if (backend) backend->revive();
        deviceMutex.unlock();
    }
    // A pending seek stays in place: playback starts from its target.
    int64_t expected = -1;
    transportCommand.compare_exchange_strong(expected, -2, std::memory_order_acq_rel);
    ended.store(false, std::memory_order_release);
    playing.store(true, std::memory_order_release);
}

void Engine::pause() {
    playing.store(false, std::memory_order_release);
    // A pending seek wins over the pause.
    int64_t expected = -1;
    transportCommand.compare_exchange_strong(expected, -3, std::memory_order_acq_rel);
}

void Engine::seek(double seconds) {
    double frame = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0) * sampleRate;
    // Positions beyond what a frame count can hold are taken as the farthest one.
    frame = std::min(frame, 4.0e18);
    transportCommand.store(std::llround(frame), std::memory_order_release);
}

// ---- render thread ----

void Engine::applyCommand() {
    int64_t cmd = transportCommand.load(std::memory_order_acquire);
    if (cmd == -1) return;
    int64_t target = -1;
    for (;;) {
        if (cmd == -1) return;  // the application took it back: nothing left to apply
        if (cmd == -3) {
            target = std::llround(heardInCallback() * sampleRate);
        } else if (cmd == -2) {
            target = std::llround(songFrame);
        } else {
            target = cmd;
        }
        commandSongFrame.store(static_cast<double>(target), std::memory_order_release);
        commandOutputFrame.store(outputFrames, std::memory_order_release);
        // A command written meanwhile replaces this one.
        if (transportCommand.compare_exchange_strong(cmd, -1, std::memory_order_acq_rel)) break;
    }
    if (target < 0) return;
    sourceFrame = target;
    songFrame = static_cast<double>(target);
    if (stretching) startStretch(songFrame);
    cursorsDirty = true;
    releaseInstruments();
    reverbClear();
}

void Engine::writeClock(int64_t outputFrame, double songSeconds, double songPerFrame, bool isPlaying) {
    const int64_t n = clockCount.load(std::memory_order_relaxed);
    ClockEntry& e = clockRing[static_cast<size_t>(n % kClockEntries)];
    putRelaxed(e.outputFrame, outputFrame);
    putRelaxed(e.songSeconds, songSeconds);
    putRelaxed(e.songPerFrame, songPerFrame);
    putRelaxed(e.playing, isPlaying);
    putRelaxed(e.tempo, appliedTempo);
    putRelaxed(e.semitones, appliedSemitones);
    clockCount.store(n + 1, std::memory_order_release);
}

// ---- clock queries (any thread) ----

int64_t Engine::frameAtNanos(int64_t nanos) {
    const int64_t stampFrame = outputStampFrame.load(std::memory_order_acquire);
    if (stampFrame >= 0) {
        const int64_t stampNanos = outputStampNanos.load(std::memory_order_acquire);
        return stampFrame + static_cast<int64_t>(static_cast<double>(nanos - stampNanos) * 1e-9 * sampleRate);
    }
    // No output callback yet (offline rendering): the rendered frames minus the latency.
    double latencyMs = cachedOutputLatencyMs.load(std::memory_order_acquire);
    if (deviceMutex.try_lock()) {
        latencyMs = (backend ? backend->outputLatencyMs() : 0.0) + outputDelayMs.load(std::memory_order_acquire);
        cachedOutputLatencyMs.store(latencyMs, std::memory_order_release);
        deviceMutex.unlock();
    }
    return publishedOutputFrames.load(std::memory_order_acquire) -
           static_cast<int64_t>(latencyMs * 0.001 * sampleRate);
}

ClockEntry Engine::clockAt(int64_t frame, double& songSeconds) const {
    const int64_t count = clockCount.load(std::memory_order_acquire);
    ClockEntry found;
    if (count == 0) {
        songSeconds = 0.0;
        return found;
    }
    const int64_t oldest = std::max<int64_t>(count - kClockReadable, 0);
    int64_t pick = oldest;
    for (int64_t j = count - 1; j >= oldest; --j) {
        const ClockEntry& e = clockRing[static_cast<size_t>(j % kClockEntries)];
        if (getRelaxed(e.outputFrame) <= frame) {
            pick = j;
            break;
        }
    }
    const ClockEntry& e = clockRing[static_cast<size_t>(pick % kClockEntries)];
    found.outputFrame = getRelaxed(e.outputFrame);
    found.songSeconds = getRelaxed(e.songSeconds);
    found.songPerFrame = getRelaxed(e.songPerFrame);
    found.playing = getRelaxed(e.playing);
    found.tempo = getRelaxed(e.tempo);
    found.semitones = getRelaxed(e.semitones);
    songSeconds = found.songSeconds + found.songPerFrame * static_cast<double>(std::max<int64_t>(frame - found.outputFrame, 0));
    return found;
}

double Engine::songAtNanos(int64_t nanos, bool& isPlaying, ClockEntry* entry) {
    double seconds = 0.0;
    const ClockEntry e = clockAt(frameAtNanos(nanos), seconds);
    isPlaying = e.playing;
    if (entry != nullptr) *entry = e;
    return seconds;
}

double Engine::songAtCapture(int64_t nanos) {
    bool isPlaying = false;
    const auto offset = static_cast<int64_t>(latencyOffsetMs.load(std::memory_order_acquire) * 1000000.0);
    return songAtNanos(nanos - offset, isPlaying, nullptr);
}

double Engine::position() {
    double result;
    const int64_t cmd = transportCommand.load(std::memory_order_acquire);
    if (cmd >= 0) {
        result = static_cast<double>(cmd) / sampleRate;  // a pending seek shows its target at once
    } else {
        const int64_t f = frameAtNanos(nowNanos());
        if (f < commandOutputFrame.load(std::memory_order_acquire)) {
            result = commandSongFrame.load(std::memory_order_acquire) / sampleRate;
        } else {
            clockAt(f, result);
        }
    }
    const double duration = durationSeconds.load(std::memory_order_acquire);
    if (duration > 0.0 && result > duration) result = duration;
    return std::max(result, 0.0);
}

double Engine::heardInCallback() {
    const int64_t stampFrame = outputStampFrame.load(std::memory_order_acquire);
    if (stampFrame < 0) return songFrame / sampleRate;
    const int64_t stampNanos = outputStampNanos.load(std::memory_order_acquire);
    const int64_t f =
        stampFrame + static_cast<int64_t>(static_cast<double>(nowNanos() - stampNanos) * 1e-9 * sampleRate);
    if (f < commandOutputFrame.load(std::memory_order_acquire)) {
        return commandSongFrame.load(std::memory_order_acquire) / sampleRate;
    }
    double result = 0.0;
    clockAt(f, result);
    const double duration = durationSeconds.load(std::memory_order_acquire);
    if (duration > 0.0 && result > duration) result = duration;
    return std::max(result, 0.0);
}

}  // namespace quavora
