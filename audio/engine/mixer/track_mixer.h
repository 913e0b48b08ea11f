// The track mixer: the 16 backing-track slots with their gains, read straight
// at normal tempo and pitch or through the stretcher otherwise, and the source
// cursor that says which track frame is read next.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "engine/mixer/stretcher.h"
#include "engine/mixer/track.h"
#include "engine/time_domains.h"

namespace quavora {

class TrackMixer {
public:
    static constexpr int kTrackSlots = 16;
    static constexpr int kMaxSourceFrames = 16384;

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
    // A new tempo or transposition is in force at song frame `at`.
    void retune(double tempo, double semitones, SongFrame at);
    // The transport jumped to `target`: reading continues there.
    void jumpTo(SongFrame target, double tempo);
    // The next `frames` output frames of the tracks into `out` (interleaved
    // stereo, overwritten); true when the stretcher ran short of output.
    bool render(float* out, int frames, double tempo);
    // Restarts the stretcher so that its next output begins at `at`.
    void startStretch(SongFrame at, double tempo);
    // The stereo mix of all tracks for track frames from .. from + frames - 1, overwriting `out`.
    void mixSource(float* out, int frames, int64_t from) const;
    bool stretching() const { return stretching_; }
    int64_t sourceFrame() const { return sourceFrame_; }
    const Stretcher& stretcher() const { return *stretcher_; }

    // At destruction of the engine, after the devices stopped: every slot unmapped, in slot order.
    void unmapAll();

private:
    std::array<Track, kTrackSlots> tracks_;
    std::unique_ptr<Stretcher> stretcher_;
    // render thread only
    double sourceCarry_ = 0.0;
    bool stretching_ = false;
    int64_t sourceFrame_ = 0;
    std::vector<float> sourceScratch_;  // stereo, kMaxSourceFrames frames
    const int sampleRate_;
};

}  // namespace quavora
