// Transport and song clock: the play/pause/seek commands and the tempo and
// transposition requests that the render thread applies at its next chunk, the
// song position the render thread moves, the clock ring it writes once per
// chunk, the output stamp, and the queries that turn host time into song time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "base/stamp_pair.h"
#include "base/time_domains.h"

namespace quavora {

// Which output frame starts at which song position, and how fast the song moves from there.
struct ClockEntry {
    OutputFrame outputFrame{0};
    SongTime songSeconds{0.0};
    double songPerFrame = 0.0;  // song seconds per output frame; 0 while not playing
    bool playing = false;
    double tempo = 1.0;
    double semitones = 0.0;
};

// How the song clock learns the output latency while no output callback has
// stamped a buffer (offline rendering): without waiting; false when the
// devices are busy and the last figure must do.
class OutputLatencySource {
public:
    virtual bool tryOutputLatencyMs(double& ms) = 0;

protected:
    ~OutputLatencySource() = default;
};

// What the render thread plays in one chunk, decided at its start.
struct ChunkWindow {
    SongTime start{0.0};   // song position at the chunk start
    double songPerFrame;   // song seconds per output frame at the applied tempo
    bool playing;          // the transport was playing at the chunk start
    int frames;            // frames that advance the song (the whole chunk unless the song ends in it)
    bool ends;             // the song ends in this chunk
    double duration;       // song length in seconds, 0 when not set
};

// A tempo or transposition change that the render thread has just applied.
struct RateChange {
    double tempo;
    double semitones;
};

class Transport {
public:
    static constexpr int kClockEntries = 2048;

    Transport(int sampleRate, OutputLatencySource& latency);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // ---- application threads ----
    // Commands, applied by the render thread at its next chunk.
    void play();   // restart rendering at the current position (a pending seek stays)
    void pause();  // back to what is heard now (a pending seek wins)
    void seek(double seconds);
    void setTempo(double tempo);
    void setSemitones(double semitones);
    void setDuration(double seconds);
    void setOutputDelayMs(double ms);
    void setLatencyOffsetMs(double ms);
    bool playing() const;
    // The end of the song, reported once.
    bool consumeEnded();
    double outputDelayMs() const;
    Nanos latencyOffset() const;

    // ---- clock queries (any thread; they never block) ----
    // Song position heard now, in seconds. It holds while no output runs and
    // never steps back without a command (seek, pause, play).
    double position() const;
    // Output frame heard at host time `t`.
    OutputFrame frameAtNanos(HostTime t) const;
    // Entry in force at output frame `frame`, and the song position at that frame.
    ClockEntry clockAt(OutputFrame frame, SongTime& songSeconds) const;
    // Song position heard at host time `t`; `playing` and, when not null, `entry` from the governing entry.
    SongTime songAtNanos(HostTime t, bool& playing, ClockEntry* entry = nullptr) const;
    // Song position the singer heard when a sound entered the microphone at host time `t`.
    SongTime songAtCapture(HostTime t) const;
    // The output stamp in force; its frame is -1 before the first output callback.
    OutputStamp outputStamp() const;
    // Output frames as of the end of the last render call.
    OutputFrame publishedOutputFrames() const;
    // Clock entries written, and entry number n (n mod the ring size; any thread may read the newest 2040).
    int64_t clockCount() const;
    ClockEntry entry(int64_t n) const;
    // The pending command (-1 none, -2 play, -3 pause, else the song frame of a seek),
    // and the song frame the last applied command set.
    int64_t pendingCommand() const { return transportCommand_.load(std::memory_order_acquire); }
    double commandSongFrame() const { return commandSongFrame_.load(std::memory_order_acquire); }
    // The output frame at which the last command was applied (-1 before the first).
    int64_t commandOutputFrame() const { return commandOutputFrame_.load(std::memory_order_acquire); }
    // The output latency plus the output delay, as the clock last measured it.
    double cachedOutputLatencyMs() const { return cachedOutputLatencyMs_.load(std::memory_order_acquire); }

    // ---- output device thread, before each render call ----
    // The buffer about to be rendered begins with the next output frame and is heard at `heardAt`.
    void stampOutput(HostTime heardAt);

    // ---- render thread ----
    // Applies a pending command; the song frame the transport jumped to, if any.
    std::optional<SongFrame> applyCommand();
    // The tempo and transposition requested, when they differ from those in force.
    std::optional<RateChange> pendingRateChange() const;
    // Puts a change that pendingRateChange gave in force.
    void applyRate(const RateChange& change);
    // The chunk's start, rate and the frames that play before the song ends.
    ChunkWindow beginChunk(int frames) const;
    // The song moves on by the frames a chunk played at the applied tempo.
    void advance(int frames);
    // The song ended in this chunk: it stands at its end, and the end is reported.
    void endSong(const ChunkWindow& window);
    // The chunk's clock entry, and after a song end the entry that stops the clock.
    void writeChunkEntry(const ChunkWindow& window);
    void writeEndEntry(const ChunkWindow& window);
    // The chunk is done: output frames move on by `frames`.
    void finishChunk(int frames);
    // The render call is done: its frames become visible to the clock.
    void publish();
    // A whole render call skipped (device thread, without the render lock):
    // the song stands still for `frames` output frames. Only counted here; the
    // next render call that holds the lock writes the clock for them
    // (applySkipped), so that the clock and the output frames have one writer.
    void skipBuffer(int frames);
    // With the render lock: frames skipped since the last call go on the
    // clock as a held song, before this call's own frames.
    void applySkipped();
    // Song position heard now as the render thread sees it.
    SongTime heardInCallback() const;
    SongFrame songFrame() const { return songFrame_; }
    OutputFrame outputFrames() const { return outputFrames_; }
    double tempo() const { return appliedTempo_; }
    double semitones() const { return appliedSemitones_; }

private:
    // One slot of the clock ring: raw values, each accessed atomically.
    struct Slot {
        int64_t outputFrame = 0;
        double songSeconds = 0.0;
        double songPerFrame = 0.0;
        bool playing = false;
        double tempo = 1.0;
        double semitones = 0.0;
    };
    void writeClock(OutputFrame at, SongTime song, double songPerFrame, bool isPlaying);
    SongTime limitToSong(SongTime t) const;
    // The output frame heard now as the position reports it (see position()).
    OutputFrame heardNow() const;

    const Timebase timebase_;
    OutputLatencySource& latency_;

    // requests and commands from application threads
    std::atomic<double> tempoRequest_{1.0};
    std::atomic<double> semitonesRequest_{0.0};
    std::atomic<bool> playing_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int64_t> transportCommand_{-1};
    std::atomic<double> durationSeconds_{0.0};
    std::atomic<double> latencyOffsetMs_{0.0};
    std::atomic<double> outputDelayMs_{0.0};
    mutable std::atomic<double> cachedOutputLatencyMs_{0.0};
    // The latest output frame position() has reported as heard.
    mutable std::atomic<int64_t> latestHeardFrame_{INT64_MIN};

    // results of the last command, for readers on other threads
    std::atomic<int64_t> commandOutputFrame_{-1};
    std::atomic<double> commandSongFrame_{0.0};

    // render thread only
    double appliedTempo_ = 1.0;
    double appliedSemitones_ = 0.0;
    SongFrame songFrame_{0.0};
    OutputFrame outputFrames_{0};

    // song clock and output stamp
    std::atomic<int64_t> publishedOutputFrames_{0};
    std::atomic<int64_t> skippedFrames_{0};  // skipped by the device, not yet on the clock
    std::array<Slot, kClockEntries> clockRing_{};
    std::atomic<int64_t> clockCount_{0};
    StampPair outputStamp_;
};

}  // namespace quavora
