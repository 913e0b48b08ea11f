// The track mixer: the 16 backing-track slots with their gains, read straight
// at normal tempo and pitch or through the stretcher otherwise, and the source
// cursor that says which track frame is read next.
//
// Two stretchers take turns: the active one plays, the spare one is restarted
// for the next position, tempo or transposition. While a device plays, the
// stretch worker thread (owned by the engine, started and stopped with it)
// does the restart, so that no render call pays for it; rendered offline, the
// render call does it itself and the result is the same audio.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "engine/mixer/spare_primer.h"
#include "engine/mixer/stretcher.h"
#include "engine/mixer/track.h"
#include "base/time_domains.h"

namespace quavora {

// Where the render thread stands when a new tempo or transposition is asked for.
struct RetuneAt {
    SongFrame song;      // song position at the chunk start
    OutputFrame output;  // output frame at the chunk start
    double tempo;        // tempo in force until the change applies
    bool playing;        // the transport plays
};

class TrackMixer {
public:
    static constexpr int kTrackSlots = 16;
    static constexpr int kMaxSourceFrames = 16384;
    // Output frames between a tempo or transposition change while playing and
    // the chunk at which the newly primed stretcher takes over (at least; two
    // device buffers when they are longer). Doubled after each miss, up to the
    // maximum; a miss at the maximum applies the change at once and holds the
    // song until the stretcher is primed.
    static constexpr int kSwapLead = 2048;
    static constexpr int kMaxSwapLead = 65536;
    // Frames over which the old track sound fades into the new stretcher's at such a change.
    static constexpr int kCrossfade = 256;

    explicit TrackMixer(int sampleRate);
    ~TrackMixer();
    TrackMixer(const TrackMixer&) = delete;
    TrackMixer& operator=(const TrackMixer&) = delete;

    // ---- application threads ----
    // Reads a decoded-audio cache file into a private read-only mapping of its
    // own and checks its header (slow: before the render lock), so that the
    // track plays on whatever happens to the file. A null or empty path gives
    // empty contents. False when the file cannot be used.
    static bool mapCacheFile(const char* path, TrackContents& contents);
    // Unmaps contents that mapCacheFile made (after the render lock).
    static void unmap(TrackContents& contents);
    // Linear gain of a slot 0..15; other slots do nothing.
    void setTrackGain(int slot, float gain);

    // ---- with the render lock held ----
    // Puts new contents into a slot (0..15, checked by the caller); the old ones come back.
    TrackContents swapTrack(int slot, const TrackContents& contents);
    // A slot as the render thread sees it (also for a caller holding the render lock).
    const Track& track(int slot) const { return tracks_[static_cast<size_t>(slot)]; }

    // ---- render thread ----
    // A render call of `frames` frames begins. `worker`: restarts go to the
    // stretch worker (a device is waiting); otherwise the call does them itself.
    void beginCall(bool worker, int frames);
    // A new tempo or transposition is asked for at `at`. True when it is in
    // force from this chunk on; false while the sound at the old settings plays
    // on until a primed stretcher takes over (ask again at every chunk).
    bool retune(double tempo, double semitones, const RetuneAt& at);
    // No change is asked for (any longer): a planned takeover is dropped.
    void keepRate();
    // The transport jumped to `target` (or the stretcher must restart where the
    // song stands): reading continues there at the settings in force.
    void jumpTo(SongFrame target, double tempo, double semitones);
    // At every chunk start, after the commands and rate changes: a stretcher
    // that was waited for and is primed now takes over.
    void poll();
    // The stretched tracks wait for their stretcher: the song holds its
    // position and the tracks are silent until it is primed.
    bool waiting() const { return waiting_; }
    // Neither waiting for a stretcher nor planning a takeover.
    bool settled() const { return !waiting_ && takeoverAt_ < 0; }
    // Output frames that may still be rendered in one chunk before a planned takeover.
    int framesBeforeTakeover(OutputFrame now) const;
    // The next `frames` output frames of the tracks into `out` (interleaved
    // stereo, overwritten); true when the stretcher ran short of output.
    bool render(float* out, int frames, double tempo);
    // The stereo mix of all tracks for track frames from .. from + frames - 1, overwriting `out`.
    void mixSource(float* out, int frames, int64_t from) const;
    bool stretching() const { return stretching_; }
    int64_t sourceFrame() const { return sourceFrame_; }
    // The stretcher that plays (or will play once primed).
    const Stretcher& stretcher() const { return *active_; }
    // Output frames that the stretchers had to fill with silence (0 in normal operation).
    long long underrunFrames() const { return a_->underrunFrames() + b_->underrunFrames(); }
    // Takeovers planned for a rate change that came too late and were planned again.
    int64_t missedTakeovers() const { return missed_; }
    // Times a newly primed stretcher took over.
    int64_t takeovers() const { return takeovers_; }

    // ---- stretch worker thread ----
    // Primes the spare stretcher whenever the render thread posts it, until
    // `running` turns false.
    void workerLoop(const std::atomic<bool>& running) { primer_.run(running); }
    // ---- any thread ----
    void wakeWorker() { primer_.wake(); }
    const SparePrimer& primer() const { return primer_; }

    // At destruction of the engine, after the devices stopped: every slot unmapped, in slot order.
    void unmapAll();

private:
    // What a restart was primed for: the song frame its first output frame
    // belongs to, the settings, and the track contents it was fed. Gains are
    // not part of it: they apply as the source is mixed into a stretcher, the
    // primed one included, so a gain that moves while a restart is primed (a
    // fade, a slider, ducking) changes what is heard but never makes the
    // restart stale.
    struct Restart {
        int64_t from = 0;
        double tempo = 1.0;
        float factor = 1.0f;
        uint64_t tracks = 0;
        bool operator==(const Restart&) const = default;
    };
    Restart restartFor(double at, double tempo, float factor) const;
    // The current track contents in `r`.
    Restart refreshed(Restart r) const { return restartFor(static_cast<double>(r.from), r.tempo, r.factor); }
    float factorOf(double semitones) const;
    float limitOf(float factor) const;
    // Configures the spare for `r` and writes its source frames; the frame count.
    int prepare(const Restart& r);
    // A stretcher primed for `r` is ready to take over: the active one not yet
    // played since its restart, or the spare.
    bool ready(const Restart& r) const;
    // Makes sure the spare is primed for `r` or on its way (worker), or primes
    // it now (no worker). True when `ready(r)` afterwards.
    bool request(const Restart& r);
    // The stretcher primed for `r` plays from here on; `fade`: the sound so
    // far fades into it over the next frames.
    void takeOver(const Restart& r, bool fade);
    // Plans the takeover for a rate change `lead` output frames ahead.
    void plan(double tempo, float factor, const RetuneAt& at);

    std::array<Track, kTrackSlots> tracks_;
    uint64_t trackGeneration_ = 0;  // counts swapTrack calls (render lock held)
    std::unique_ptr<Stretcher> a_, b_;
    SparePrimer primer_;
    const int sampleRate_;

    // render thread only
    Stretcher* active_;
    Stretcher* spare_;
    Restart activeRestart_;
    bool activeFresh_ = false;  // primed and not played since
    int64_t activeFeed_ = 0;    // while fresh: the source frame the active stretcher reads next
    Restart spareRestart_;      // what the spare was last posted or primed for
    int sparePad_ = 0;          // source frames before the aligned frame in its input
    bool spareValid_ = false;   // spareRestart_ describes the spare (not yet taken over)
    bool worker_ = false;       // this call hands restarts to the worker
    int callFrames_ = 0;
    bool stretching_ = false;   // the settings in force stretch
    bool waiting_ = false;      // stretched, and the stretcher in `wanted_` is not primed yet
    bool flowing_ = false;      // the tracks played in the last chunk and continue from there
    Restart wanted_;            // what a waiting or planned takeover needs
    int64_t takeoverAt_ = -1;   // output frame of a planned takeover, -1 none
    int lead_ = kSwapLead;
    int64_t missed_ = 0;
    int64_t takeovers_ = 0;
    double sourceCarry_ = 0.0;
    int64_t sourceFrame_ = 0;
    std::vector<float> sourceScratch_;  // stereo, kMaxSourceFrames frames
    std::vector<float> fadeScratch_;    // stereo, kCrossfade frames of the sound before a takeover
    int fadeFrames_ = 0;
};

}  // namespace quavora
