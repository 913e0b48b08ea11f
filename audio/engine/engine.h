// The engine object behind an engine handle: the owner of the engine's
// components, of the device backend, of the analysis thread and of the stretch
// worker thread, and the render
// pipeline that runs one chunk through the components. All memory the audio
// threads touch is allocated at construction; rendering allocates nothing.
//
// Components and what they own:
//   TrackMixer   (engine/mixer/)       backing-track slots, gains, stretchers, source cursor
//   Instruments  (engine/instruments/) note chart, click track, piano and click voices, piano bank
//   Transport    (engine/transport/)   commands, song position, song clock, output stamp
//   VoiceTakes   (voice/)              take slots with their effects, echo beat, reverb, voice bus
//   Capture      (capture/)            capture ring and stamp, level, pitch readings, take recorder
//   Spectrum     (capture/)            the output spectrum meter
//   Devices      (devices/)            backend and device lock, device choice, latencies,
//                                      output statistics, latency calibration
// The engine is the devices' DeviceHost: device buffers come in through
// outputBuffer and inputBuffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/output_spectrum.h"
#include "devices/audio_stats.h"
#include "base/time_domains.h"
#include "devices/devices.h"
#include "engine/instruments/instruments.h"
#include "engine/mixer/track_mixer.h"
#include "engine/transport/transport.h"
#include "voice/voice_takes.h"

namespace quavora {

class Engine final : private OutputLatencySource, private DeviceHost {
public:
    static constexpr int kTrackSlots = TrackMixer::kTrackSlots;
    static constexpr int kMaxChunk = 2048;

    explicit Engine(int sampleRate);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    Engine(Engine&&) = delete;
    Engine& operator=(Engine&&) = delete;

    // Host time: CLOCK_MONOTONIC in nanoseconds.
    static int64_t nowNanos();
    int sampleRate() const { return sampleRate_; }

    // The components, for the plain functions and the tests.
    Transport& transport() { return transport_; }
    const Transport& transport() const { return transport_; }
    TrackMixer& mixer() { return mixer_; }
    Instruments& instruments() { return instruments_; }
    VoiceTakes& voices() { return voices_; }
    Capture& capture() { return capture_; }
    Spectrum& spectrum() { return spectrum_; }
    Devices& devices() { return devices_; }

    // ---- application threads ----
    // Starts the analysis and stretch worker threads (once) and the output device; the backend's answer.
    bool start();
    // Stops input and output devices and joins the analysis and stretch worker threads.
    void stop();
    bool analysisRunning() const { return analysisRunning_.load(std::memory_order_acquire); }
    bool stretchWorkerRunning() const { return stretchRunning_.load(std::memory_order_acquire); }
    std::thread::id analysisThreadId();

    // Restarts any running device that the system has stopped (without waiting for the device lock).
    void revive();
    // Play also revives a device the system stopped.
    void play();

    // Structural setters: the slow work happens before the render lock, the
    // exchange under it, and old data is freed after it.
    // Loads a decoded-audio cache file into slot 0..15 (a private copy: the
    // file may change afterwards); a null or empty path empties the slot.
    bool setTrack(int slot, const char* path);
    // Note chart and click track (lists of different lengths are cut to the
    // shortest; notes and clicks at a time or of a length that is not finite are dropped).
    void setNotes(std::vector<double> times, std::vector<double> durations, std::vector<int> pitches);
    void setTicks(std::vector<double> times, std::vector<int> kinds);
    // Loads piano recordings from a folder; the number loaded, 0 keeps the old bank.
    int loadPiano(const char* directory);
    // Replaces the take of slot 0..31 (other slots are ignored); the new take fades in.
    void setVoice(int index, std::vector<float> samples, int sampleRate, std::vector<VoiceClip> clips);

    // Microphone and take recorder.
    bool micStart();
    void micStop();
    void recordStart();
    // Ends the recording and moves the take into the two vectors; false, with
    // the vectors untouched, when no recording was started since the last stop.
    bool recordStop(std::vector<float>& samples, std::vector<RecordedSegment>& segments);

    // Devices (the Devices component's; each holds the device lock throughout).
    double outputLatencyMs();  // backend output latency plus the output delay
    double inputLatencyMs();
    void setOutputDevice(const std::string& uid);  // "" = system default
    void setInputDevice(const std::string& uid);   // "" = preferred microphone
    std::string activeOutputDevice();
    std::string activeInputDevice();
    // Puts another backend in place (stopping the old one's devices first).
    void useBackend(std::unique_ptr<Backend> backend);
    // What went wrong on the output so far (all zero without a backend that counts).
    AudioStats audioStats();

    // Automatic latency calibration while the output runs (Devices::calibrateLatency).
    LatencyCalibration calibrateLatency();
    LatencyProbe& probe() { return devices_.probe(); }

    // Render statistics (never reset).
    int64_t silentCallbacks() const { return silentCallbacks_.load(std::memory_order_relaxed); }
    int64_t slowCallbacks() const { return slowCallbacks_.load(std::memory_order_relaxed); }
    int64_t slowestCallbackUs() const { return slowestCallbackUs_.load(std::memory_order_relaxed); }
    // Samples that were not finite numbers and left the pipeline as silence (0 in normal operation).
    int64_t nonFiniteSamples() const { return nonFiniteSamples_.load(std::memory_order_relaxed); }

    // Held by the render thread for a whole render call; structural setters take it briefly.
    std::mutex& renderLock() { return renderMutex_; }

    // ---- application thread through qx_render (offline) ----
    // Writes `frames` interleaved stereo float frames. A stretcher restart is
    // done within the call, so the same calls always give the same audio.
    void render(float* out, int frames);

    // ---- output device thread ----
    // One device buffer: stamped as heard at `heardAt`, then rendered. A
    // stretcher restart goes to the stretch worker while it runs: the tracks
    // hold their position in silence until it is primed (after a command), or
    // the old tempo and transposition play on until it takes over (after a
    // change of them while playing).
    void outputBuffer(float* out, int frames, HostTime heardAt) override;
    // The note and click cursors and the takes wait to be re-positioned at the next played chunk.
    bool cursorsDirty() const { return cursorsDirty_; }

    // ---- input device thread ----
    // One device buffer whose first frame entered the microphone at `firstFrameAt`.
    void inputBuffer(const float* input, int frames, HostTime firstFrameAt) override;

private:
    // The render pipeline (render thread, render lock held). `device`: a
    // device waits for this call (restarts go to the stretch worker).
    void renderCall(float* out, int frames, bool device);
    void renderChunk(float* out, int frames);
    void guardOutput(float* out, int frames);
    void jumped(SongFrame target);
    void resetCursors(SongTime at);

    bool tryOutputLatencyMs(double& ms) override;

    // ---- fields, in construction order ----
    const int sampleRate_;
    std::mutex renderMutex_;
    TrackMixer mixer_;
    Instruments instruments_;
    Transport transport_;
    // render thread only
    bool cursorsDirty_ = true;  // cursors and take state need re-positioning at the next played chunk
    VoiceTakes voices_;
    Capture capture_;
    std::atomic<int64_t> silentCallbacks_{0};
    std::atomic<int64_t> slowCallbacks_{0};
    std::atomic<int64_t> slowestCallbackUs_{0};
    std::atomic<int64_t> nonFiniteSamples_{0};
    std::mutex threadMutex_;  // held by start and stop throughout (before the device lock); guards the thread handles
    std::thread analysisThread_;
    std::atomic<bool> analysisRunning_{false};
    std::thread stretchThread_;  // primes the spare stretcher (TrackMixer::workerLoop)
    std::atomic<bool> stretchRunning_{false};
    Spectrum spectrum_;
    // Last: made once every peer exists, gone (its devices stopped) before any of them.
    Devices devices_;
};

}  // namespace quavora
