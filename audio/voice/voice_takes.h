// The voice takes: 32 slots, each one recorded mono take placed on the song's
// timeline by clips, with a gain, a presence amount and a voice style that
// drive its effect chain; one echo beat and one reverb shared by all. While
// the song plays the render pipeline mixes the audible takes into the mono
// voice bus, adds the bus to the output and sends it to the reverb.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/time_domains.h"
#include "voice/keep_pitch.h"
#include "voice/presence.h"
#include "voice/reverb.h"

namespace quavora {

// Places take audio on the song timeline: song time s in [songStart, songEnd)
// plays take time takeStart + (s - songStart) / tempo. The inverse of a
// recorded segment. Overlapping clips add.
struct VoiceClip {
    double songStart = 0.0;
    double songEnd = 0.0;
    double takeStart = 0.0;
    double tempo = 1.0;  // song seconds per take second
};

// A take as the application hands it over, made ready before the render lock.
struct VoiceTake {
    std::shared_ptr<const std::vector<float>> samples;
    int sampleRate = 48000;
    std::vector<VoiceClip> clips;
    std::vector<VoiceClip> stretchClips;  // the clips again, for the stretch worker
    std::vector<float> delayLine;  // the echo line the slot's effect needs
};

// One take slot.
struct Voice {
    // Mono; shared with the stretch worker, never released by the render thread.
    std::shared_ptr<const std::vector<float>> samples;
    int sampleRate = 48000;
    std::vector<VoiceClip> clips;
    uint64_t generation = 0;  // counts the takes the slot has had
    std::atomic<float> gain{0.0f};      // linear; 0 or less silences the slot
    std::atomic<float> presence{0.0f};  // effect amount 0..1
    std::atomic<int> style{0};          // voice style 0..4
    Presence effect;
};

class VoiceTakes {
public:
    static constexpr int kSlots = 32;
    static constexpr int kMaxChunk = 2048;

    explicit VoiceTakes(int sampleRate);
    VoiceTakes(const VoiceTakes&) = delete;
    VoiceTakes& operator=(const VoiceTakes&) = delete;

    static bool validSlot(int index) { return static_cast<unsigned>(index) < static_cast<unsigned>(kSlots); }

    // ---- application threads ----
    // Slots outside 0..31 are ignored.
    void setGain(int index, float gain);         // not a number: refused; limited to ±100
    void setPresence(int index, float amount);   // clamped to 0..1; NaN gives 0
    void setStyle(int index, int style);         // clamped to 0..4
    // The song's beat in seconds at normal tempo for the echo of style 3; 0 (also for
    // negative values, NaN and infinity) uses the style's own delay.
    void setEchoBeat(double seconds);
    void setReverbSend(float send);  // clamped to 0..1; NaN gives 0
    // Every take keeps the pitch it was sung at, whatever the playback tempo
    // (off: takes are resampled and their pitch moves with the tempo).
    void setKeepPitch(bool on) { keep_.setOn(on); }
    bool keepPitch() const { return keep_.on(); }
    // Every take is stretched for the tempo last applied (for tests and benchmarks).
    bool allPrepared() const { return keep_.idle(); }
    float gain(int index) const;
    float presence(int index) const;
    int style(int index) const;
    double echoBeat() const { return echoBeat_.load(std::memory_order_relaxed); }
    float reverbSend() const { return reverb_.send(); }
    // Makes a take ready for a slot (slow: before the render lock): samples that
    // are not finite numbers become 0, and the echo line is allocated.
    VoiceTake prepare(std::vector<float> samples, int sampleRate, std::vector<VoiceClip> clips) const;

    // ---- with the render lock held ----
    // Exchanges a slot's take (index 0..31, checked by the caller) with `take`,
    // whose vectors then hold the old take, to be freed after the lock. The
    // effect is reconfigured and reset, so the new take fades in.
    void swapTake(int index, VoiceTake& take);
    // A slot as the render thread sees it (also for a caller holding the render lock).
    const Voice& voice(int index) const { return voices_[static_cast<size_t>(index)]; }

    // ---- render thread ----
    // Whether this render call feeds a device (offline calls wait for the
    // stretched takes, so that the same calls give the same audio).
    void beginCall(bool device) { device_ = device; }
    // Zeroes the voice bus for a chunk of `frames` frames.
    void clearBus(int frames);
    // Where the song stands and the tempo applied, at each chunk (paused or not).
    void follow(SongTime at, double tempo) { keep_.follow(at.value(), tempo); }
    // The transport jumped: every slot's effect state starts over.
    void resetEffects();
    // Adds the audible takes for `frames` output frames into the bus; the chunk
    // starts at song time `start` and moves `songPerFrame` song seconds per
    // frame at the applied `tempo`.
    void mix(int frames, SongTime start, double songPerFrame, double tempo);
    const float* bus() const { return bus_.data(); }
    // The reverb adds its wet signal for the bus into the interleaved stereo `out`.
    void addReverb(float* out, int frames) { reverb_.process(bus_.data(), out, frames); }
    // Cuts the reverb's tail (transport commands, song end).
    void clearReverb() { reverb_.clear(); }
    const Reverb& reverb() const { return reverb_; }
    // Chunks in which a slot with a clip in the chunk played stretched audio (for tests and benchmarks).
    int64_t keptChunks() const { return keptChunks_.load(std::memory_order_relaxed); }

private:
    // What the render thread plays of a slot with the pitch kept: `current`
    // (null: the resampled take), fading in over `fade` frames from `previous`.
    struct Playing {
        const PreparedTake* current = nullptr;
        const PreparedTake* previous = nullptr;
        int fade = 0;
        bool fresh = false;  // after a jump or a new take: no fade
    };
    // Adds a slot's clips, resampled (`take` null) or prepared, into `target`.
    void addSource(const Voice& v, const PreparedTake* take, float* target, float gain, int frames, SongTime start,
                   double songPerFrame) const;
    // Whether a prepared take of the slot covers everything this chunk reads,
    // and `ahead` frames after it.
    bool covers(const Voice& v, const PreparedTake* take, int frames, SongTime start, double songPerFrame,
                int ahead = 0) const;
    // Whether a clip of the slot reaches into the chunk.
    static bool sounds(const Voice& v, int frames, SongTime start, double songPerFrame);
    // The prepared take to play now, if it is made for this take at this tempo and ready.
    const PreparedTake* inTune(int slot, const Voice& v, int frames, SongTime start, double songPerFrame,
                               double tempo) const;
    // A slot's dry mix with the pitch kept, crossfading when its source changes.
    void mixKept(int slot, Voice& v, float* target, float gain, int frames, SongTime start, double songPerFrame,
                 double tempo);
    // Offline calls: waits (bounded) until every audible take is ready in tune.
    void awaitPrepared(int frames, SongTime start, double songPerFrame, double tempo) const;
    // Adds one prepared clip into `target`.
    void addPrepared(const VoiceClip& clip, const PreparedClip& p, double preparedTempo, float* target, float gain,
                     int frames, SongTime start, double songPerFrame) const;
    // Adds one clip of a take into `target` for the chunk's frames whose song time falls in the clip.
    static void addClip(const Voice& v, const VoiceClip& clip, float* target, float gain, int frames, SongTime start,
                        double songPerFrame);

    const int sampleRate_;
    std::array<Voice, kSlots> voices_;
    std::atomic<double> echoBeat_{0.0};
    Reverb reverb_;
    // render thread only
    std::vector<float> bus_;      // mono mix of all takes, kMaxChunk frames
    std::vector<float> scratch_;  // one take's dry mix before its effect, kMaxChunk frames
    std::vector<float> fadeFrom_, fadeTo_;  // the two sources of a crossfade, kMaxChunk frames
    std::array<Playing, kSlots> playing_{};
    bool device_ = false;
    std::atomic<int64_t> keptChunks_{0};
    const int fadeFrames_;  // 10 ms
    KeepPitch keep_;  // last: its worker stops before the slots go
};

}  // namespace quavora
