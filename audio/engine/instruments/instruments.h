// The instruments: the note chart and click track with their cursors, the
// guide piano (synthesised and sampled voices, the loaded piano bank), held
// keys, previews and the metronome click, rendered into a mono instrument bus.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/instruments/voices.h"
#include "base/time_domains.h"

namespace quavora {

class Instruments {
public:
    static constexpr int kMaxChunk = 2048;

    explicit Instruments(int sampleRate);
    Instruments(const Instruments&) = delete;
    Instruments& operator=(const Instruments&) = delete;

    // ---- application threads ----
    void setPiano(bool enabled, float volume);
    void setClick(bool enabled, float volume);
    // Posts a key press or release for the next chunk; keys outside 0..127 do nothing.
    void pianoKey(int key, bool down);
    // Posts a preview note for the next chunk.
    void previewPiano(int key, double seconds);
    // Decodes the piano recordings of a folder at `sampleRate` (slow: before
    // the render lock); an empty bank when none could be read.
    static PianoBank loadBank(const char* directory, int sampleRate);

    // ---- with the render lock held ----
    // Take the lists over; the old ones come back in the arguments, to be freed
    // after the lock is released. Lists of different lengths were cut to the shortest.
    void swapChart(std::vector<double>& times, std::vector<double>& durations, std::vector<int>& pitches);
    void swapTicks(std::vector<double>& times, std::vector<int>& kinds);
    // Sample voices stop (they point into the old bank); the old bank comes back.
    void swapBank(PianoBank& bank);

    // ---- render thread ----
    // A pending preview starts (not transposed).
    void applyPreview();
    // Pending key presses and releases, by MIDI note: a press, then a release
    // that came after it (both within one chunk give a short note).
    void applyKeyEvents();
    // The chart and click cursors move to the first events at or after `at`.
    void resetCursors(SongTime at);
    // Starts the notes and clicks of the song window [from, to) at the frames where they fall.
    void triggerEvents(SongTime from, SongTime to, double songPerFrame, double tempo, double semitones);
    void startPiano(double pitch, double seconds, long delay);  // one piano note
    void startClick(int kind, long delay);                      // one click `delay` frames into the chunk
    void holdKey(int key);                                      // held key pressed
    void letKey(int key);                                       // held key released
    // Zeroes the bus and renders every active voice into its first `frames` frames.
    void render(int frames);
    const float* bus() const { return instrumentBus_.data(); }
    void stop();     // every piano, sample and click voice stops at once (song end)
    void release();  // transport jump: piano and sample voices release, clicks stop

    // Posted and not yet applied: the key's event bits, the preview key (-1 none) and its length.
    int pendingKeyEvent(int key) const { return keyEvents_[static_cast<size_t>(key & 127)].load(); }
    int pendingPreviewKey() const { return previewKey_.load(); }
    double pendingPreviewSeconds() const { return previewSeconds_.load(); }

    // Voice and chart state as the render thread sees it.
    const std::array<PianoVoice, 12>& pianoVoices() const { return pianoVoices_; }
    const std::array<SampleVoice, 16>& sampleVoices() const { return sampleVoices_; }
    const std::array<ClickVoice, 4>& clickVoices() const { return clickVoices_; }
    const PianoBank& pianoBank() const { return pianoBank_; }
    const std::vector<double>& noteTimes() const { return noteTimes_; }
    const std::vector<double>& noteDurations() const { return noteDurations_; }
    const std::vector<int>& notePitches() const { return notePitches_; }
    const std::vector<double>& tickTimes() const { return tickTimes_; }
    const std::vector<int>& tickKinds() const { return tickKinds_; }
    int64_t noteCursor() const { return noteCursor_; }
    int64_t tickCursor() const { return tickCursor_; }

private:
    const int sampleRate_;
    // note chart and click track (replaced only under the render lock)
    std::vector<double> noteTimes_, noteDurations_;
    std::vector<int> notePitches_;
    std::vector<double> tickTimes_;
    std::vector<int> tickKinds_;
    int64_t noteCursor_ = 0, tickCursor_ = 0;
    std::atomic<int> previewKey_{-1};
    std::atomic<double> previewSeconds_{0.0};
    std::vector<float> instrumentBus_;  // mono, kMaxChunk frames
    std::atomic<bool> pianoEnabled_{true};
    std::atomic<bool> clickEnabled_{false};
    std::atomic<float> pianoVolume_{0.9f};
    std::atomic<float> clickVolume_{0.6f};
    std::array<PianoVoice, 12> pianoVoices_{};    // synthesised piano
    PianoBank pianoBank_;                         // replaced only under the render lock
    std::array<SampleVoice, 16> sampleVoices_{};  // sampled piano
    std::array<std::atomic<uint8_t>, 128> keyEvents_{};  // bit 0 press, bit 1 release after it, by MIDI note
    std::array<ClickVoice, 4> clickVoices_{};
};

}  // namespace quavora
