// The engine object behind an engine handle: everything the audio threads and
// the application share. All memory the audio threads touch is allocated here,
// at construction; rendering allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/pitch_analysis.h"
#include "capture/recorded_segment.h"
#include "capture/output_spectrum.h"
#include "devices/backend.h"
#include "engine/instruments.h"
#include "engine/stretcher.h"
#include "engine/track.h"

namespace quavora {

class Engine {
public:
    static constexpr int kTrackSlots = 16;
    static constexpr int kClockEntries = 2048;

    explicit Engine(int sampleRate);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    Engine(Engine&&) = delete;
    Engine& operator=(Engine&&) = delete;

    // Starts the analysis thread (once) and the output device; the backend's answer.
    bool start();
    // Stops input and output devices and joins the analysis thread.
    void stop();
    // Host time: CLOCK_MONOTONIC in nanoseconds.
    static int64_t nowNanos();

    // Called by the output device thread (after the output stamp) and by qx_render:
    // writes `frames` interleaved stereo float frames.
    void render(float* out, int frames);
    // Body of the analysis thread: drains the take recorder every 10 ms and
    // publishes one pitch reading every 40 ms while the microphone is on.
    void analysisLoop();

    // Microphone and take recorder.
    bool micStart();
    void micStop();
    // Input device thread, after the capture stamp: appends `frames` mono
    // samples to the capture ring and updates the level.
    void captured(const float* input, int frames);
    void recordStart();
    // Ends the recording and moves the take into the two vectors.
    void recordStop(std::vector<float>& samples, std::vector<RecordedSegment>& segments);
    // Moves captured frames before `upTo` into the take; recordMutex held.
    void drainRecording(long long upTo);
    // Hands out pending pitch readings, oldest first.
    int pollPitch(PitchReading* out, int max);
    // Host time at which capture frame `frame` reached the microphone; `fallback`
    // when no input buffer has been stamped since the microphone started.
    int64_t captureNanos(int64_t frame, int64_t fallback) const;

    // Calls the render pipeline makes into the instruments, takes and meters.
    // Until a feature is built its call is an empty hook (audio/engine/chunk_hooks.cpp)
    // with the effect that feature has with nothing loaded.
    void triggerEvents(double from, double to, double songPerFrame);   // chart notes and clicks
    void startPiano(double pitch, double seconds, long delay);         // one piano note
    void holdKey(int key);                                             // held key pressed
    void letKey(int key);                                              // held key released
    void renderInstruments(int frames);   // piano, sample and click voices into instrumentBus
    void stopInstruments();               // every piano, sample and click voice stops at once
    void resetVoices();                   // takes: playback state reset after a jump
    void mixVoices(float* bus, int frames, double songSeconds, double songPerFrame);  // takes into bus
    void reverbProcess(const float* send, float* out, int frames);  // shared reverb adds to out
    void reverbClear();
    void feedSpectrum(const float* out, int frames);  // output spectrum meter

    // Note chart and click track: take the vectors over (the old ones come back
    // in the arguments and are freed after the render lock is released).
    void setNotes(std::vector<double> times, std::vector<double> durations, std::vector<int> pitches);
    void setTicks(std::vector<double> times, std::vector<int> kinds);
    // Starts a click of `kind` `delay` frames into the current chunk (render thread).
    void startClick(int kind, long delay);
    // Loads piano recordings from a folder; the number loaded, 0 keeps the old bank.
    int loadPiano(const char* directory);
    // Posts a key press or release (any thread); keys outside 0..127 do nothing.
    void pianoKey(int key, bool down);
    // Posts a preview note for the next chunk (any thread).
    void previewPiano(int key, double seconds);

    void releaseInstruments();            // transport jump: piano and sample voices release, clicks stop

    // ---- transport and song clock (transport.cpp) ----
    // Maps a decoded-audio cache file into slot 0..15; a null or empty path empties the slot.
    bool setTrack(int slot, const char* path);
    // Unmaps the slot's file and clears it.
    void unmap(Track& track);
    void play();
    void pause();
    void seek(double seconds);
    // Song position heard now, in seconds.
    double position();
    // Output frame heard at host time `nanos`.
    int64_t frameAtNanos(int64_t nanos);
    // Entry in force at output frame `frame`, and the song position at that frame.
    ClockEntry clockAt(int64_t frame, double& songSeconds) const;
    // Song position heard at host time `nanos`; `playing` and, when not null, `entry` from the governing entry.
    double songAtNanos(int64_t nanos, bool& playing, ClockEntry* entry = nullptr);
    // Song position the singer heard when a sound entered the microphone at host time `nanos`.
    double songAtCapture(int64_t nanos);
    // Song position heard now as the render thread sees it (render thread only).
    double heardInCallback();

    // ---- render pipeline (render.cpp) ----
    void setTrackGain(int slot, float gain);
    void renderChunk(float* out, int frames);
    void mixSource(float* out, int frames, int64_t from);
    void startStretch(double songFrame);
    void resetCursors(double songSeconds);
    // Render-thread steps of the transport (transport.cpp).
    void applyCommand();
    void writeClock(int64_t outputFrame, double songSeconds, double songPerFrame, bool playing);

    // Device-facing helpers used by the backend's callbacks.
    double outputDelay() const { return outputDelayMs.load(std::memory_order_relaxed); }

    // Devices (audio/devices/engine_devices.cpp); each holds deviceMutex throughout.
    double outputLatencyMs();  // backend output latency plus the output delay
    double inputLatencyMs();
    void setOutputDevice(const std::string& uid);  // "" = system default
    void setInputDevice(const std::string& uid);   // "" = preferred microphone
    std::string activeOutputDevice();
    std::string activeInputDevice();

    // ---- fields, in declaration order ----
    const int sampleRate;
    std::unique_ptr<Backend> backend;
    std::mutex deviceMutex;
    std::mutex renderMutex;
    std::array<Track, kTrackSlots> tracks;

    // note chart and click track (replaced only under renderMutex)
    std::vector<double> noteTimes, noteDurations;
    std::vector<int> notePitches;
    std::vector<double> tickTimes;
    std::vector<int> tickKinds;
    int64_t noteCursor = 0, tickCursor = 0;
    bool cursorsDirty = true;
    std::unique_ptr<Stretcher> stretcher;

    // render pipeline state
    double sourceCarry = 0.0;
    double appliedTempo = 1.0;
    double appliedSemitones = 0.0;
    bool stretching = false;
    std::atomic<double> tempoRequest{1.0};
    std::atomic<double> semitonesRequest{0.0};
    std::atomic<bool> playing{false};
    std::atomic<bool> ended{false};
    std::atomic<int64_t> transportCommand{-1};
    std::atomic<int64_t> commandOutputFrame{-1};
    std::atomic<double> commandSongFrame{0.0};
    std::atomic<int> previewKey{-1};
    std::atomic<double> previewSeconds{0.0};
    int64_t sourceFrame = 0;
    double songFrame = 0.0;
    int64_t outputFrames = 0;
    std::atomic<int64_t> publishedOutputFrames{0};
    std::atomic<double> durationSeconds{0.0};

    // render buffers, sized once
    std::vector<float> sourceScratch;  // stereo, 16384 frames
    std::vector<float> instrumentBus;  // mono, 2048 frames
    std::vector<float> voiceBus;       // mono, 2048 frames
    std::vector<float> voiceScratch;   // mono, 2048 frames

    // note events and piano
    std::atomic<double> echoBeat{0.0};
    std::atomic<bool> pianoEnabled{true};
    std::atomic<bool> clickEnabled{false};
    std::atomic<float> pianoVolume{0.9f};
    std::atomic<float> clickVolume{0.6f};
    std::array<PianoVoice, 12> pianoVoices{};    // synthesised piano
    PianoBank pianoBank;                         // replaced only under renderMutex
    std::array<SampleVoice, 16> sampleVoices{};  // sampled piano
    std::array<std::atomic<uint8_t>, 128> keyEvents{};  // bit 0 press, bit 1 release, by MIDI note
    std::array<ClickVoice, 4> clickVoices{};

    // song clock and output stamp
    std::array<ClockEntry, kClockEntries> clockRing{};
    std::atomic<int64_t> clockCount{0};
    std::atomic<int64_t> outputStampFrame{-1};
    std::atomic<int64_t> outputStampNanos{0};

    // capture
    // Samples are relaxed atomics: a reader that falls a whole ring behind
    // reads a newer sample, never a torn or racing one.
    std::vector<std::atomic<float>> captureRing;
    std::atomic<int64_t> captureFrames{0};
    std::atomic<int64_t> captureStampFrame{-1};
    std::atomic<int64_t> captureStampNanos{0};
    std::atomic<bool> micActive{false};
    std::atomic<float> micLevel{0.0f};
    std::atomic<double> latencyOffsetMs{0.0};
    std::atomic<double> cachedOutputLatencyMs{0.0};
    std::atomic<double> outputDelayMs{0.0};
    std::atomic<float> levelGateDb{-45.0f};
    std::atomic<float> clarityThreshold{0.9f};

    // pitch readings (one writer: the analysis thread; one poller)
    std::array<PitchReading, 256> pitchReadings{};
    std::atomic<int64_t> readingsWritten{0};
    int64_t readingsRead = 0;

    // take recorder
    std::mutex recordMutex;
    std::atomic<bool> recording{false};
    int64_t recordCursor = 0;
    std::vector<float> recordSamples;
    std::vector<RecordedSegment> recordSegments;

    // render and recorder statistics
    std::atomic<int64_t> silentCallbacks{0};
    std::atomic<int64_t> slowCallbacks{0};
    std::atomic<int64_t> bridgedBlocks{0};
    std::atomic<int64_t> slowestCallbackUs{0};
    int64_t lastPlayedEnd = -1;

    std::mutex threadMutex;  // guards the analysisThread handle in start and stop
    std::thread analysisThread;
    std::atomic<bool> analysisRunning{false};
    PitchAnalysis pitchAnalysis;
    Spectrum spectrumMeter;

    static constexpr int kMaxChunk = 2048;
    static constexpr int kMaxSourceFrames = 16384;
    static constexpr int kCaptureRingFrames = 262144;
    static constexpr int kReadingRing = 256;
};

}  // namespace quavora
