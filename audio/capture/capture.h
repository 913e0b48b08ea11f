// Microphone capture: the capture ring and level written by the input device
// thread, the capture stamp, the live pitch readings that the analysis thread
// measures, and the take recorder that maps captured audio onto the song
// through the song clock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/stamp_pair.h"
#include "base/time_domains.h"
#include "capture/pitch_analysis.h"
#include "capture/recorded_segment.h"

namespace quavora {

class Transport;

class Capture {
public:
    static constexpr int kCaptureRingFrames = 262144;
    static constexpr int kReadingRing = 256;

    // `clock` answers which song position was heard at a host time.
    Capture(int sampleRate, const Transport& clock);
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // ---- input device thread ----
    // The next captured frame entered the microphone at `firstFrameAt`.
    void stamp(HostTime firstFrameAt);
    // Appends `frames` mono samples to the ring and updates the level (no lock, no allocation).
    void captured(const float* input, int frames);

    // ---- device threads ----
    // The timing of the output or input path jumped (an underrun, a restarted
    // or moved stream): a take realigns across it instead of breaking up.
    void pathJumped() { pathJumps_.fetch_add(1, std::memory_order_relaxed); }
    int64_t pathJumps() const { return pathJumps_.load(std::memory_order_relaxed); }

    // ---- application threads (the engine holds its device lock around the first three) ----
    bool active() const;
    // The counters start again for a new input stream.
    void prepareStart();
    void setActive(bool on);
    // Before the input stops: microphone off.
    void stopping();
    // After the input stopped: a recording takes the last captured frames and
    // ends (its take waits for recordStop); the level falls to 0.
    void stopped();
    float level() const;
    void setPitchParams(float gateDb, float clarityThreshold);
    // Hands out pending pitch readings, oldest first (one poller).
    int pollPitch(PitchReading* out, int max);
    void recordStart();
    // Play was asked for at host time `at`: a take started together with it
    // keeps what was captured from then until the song is heard.
    void playRequested(HostTime at);
    // Ends the recording and moves the take into the two vectors; false, with
    // the vectors untouched, when no recording was started since the last stop.
    bool recordStop(std::vector<float>& samples, std::vector<RecordedSegment>& segments);
    bool recording() const;
    // Samples in the take so far, and the next capture frame the recorder reads.
    int64_t takeLength();
    CaptureFrame recordedUpTo();
    int64_t bridgedBlocks() const;
    // Take seconds at which the recording since the last start was brought
    // back onto its line by cutting or repeating a few milliseconds.
    std::vector<double> takeSplices();

    // ---- analysis thread ----
    // Runs until `running` turns false: drains the take recorder every 10 ms
    // and publishes one pitch reading every 40 ms while the microphone is on.
    void analysisLoop(const std::atomic<bool>& running);
    // Moves captured frames before `upTo` into the take (recording only).
    void drainRecording(CaptureFrame upTo);
    // One pitch reading into the reading ring.
    void publishReading(const PitchReading& reading);
    int64_t readingsWritten() const { return readingsWritten_.load(std::memory_order_acquire); }

    // ---- any thread ----
    // Frames captured since the microphone started.
    CaptureFrame capturedFrames() const;
    // The capture stamp in force; its frame is -1 before the first input buffer.
    CaptureStamp captureStamp() const;
    // Host time at which capture frame `frame` reached the microphone; `fallback`
    // when no input buffer has been stamped since the microphone started.
    HostTime captureTime(CaptureFrame frame, HostTime fallback) const;
    // Sample of capture frame `frame` (the ring keeps the newest kCaptureRingFrames).
    float sampleAt(CaptureFrame frame) const;

private:
    void drainLocked(CaptureFrame upTo);

    const Timebase timebase_;
    const Transport& clock_;

    // Samples are relaxed atomics: a reader that falls a whole ring behind
    // reads a newer sample, never a torn or racing one.
    std::vector<std::atomic<float>> captureRing_;
    std::atomic<int64_t> captureFrames_{0};
    StampPair captureStamp_;
    std::atomic<bool> micActive_{false};
    std::atomic<float> micLevel_{0.0f};
    std::atomic<float> levelGateDb_{-45.0f};
    std::atomic<float> clarityThreshold_{0.9f};

    // pitch readings (one writer: the analysis thread; one poller)
    std::array<PitchReading, kReadingRing> pitchReadings_{};
    std::atomic<int64_t> readingsWritten_{0};
    std::atomic<int64_t> readingsStarted_{0};  // readings whose slot the writer has begun to fill
    int64_t readingsRead_ = 0;

    // take recorder (under recordMutex_)
    std::mutex recordMutex_;
    std::atomic<bool> recording_{false};
    bool takeOpen_ = false;  // a recording was started and not yet stopped (it may have ended with the microphone)
    int64_t recordCursor_ = 0;
    int64_t recordStartFrame_ = 0;  // the capture frame at which the recording started
    std::atomic<int64_t> playRequestedNanos_{0};
    std::atomic<int64_t> pathJumps_{0};
    int64_t pathJumpsSeen_ = 0;  // under recordMutex_
    int64_t realignUntil_ = -1;  // capture frame up to which a path jump may be realigned (under recordMutex_)
    int64_t offLineSince_ = -1;  // capture frame since which blocks stray from their line (under recordMutex_)
    int64_t commandSeen_ = -1;   // the transport's last command as the recorder last saw it (under recordMutex_)
    bool commandHeard_ = true;   // a block heard after that command was recorded (under recordMutex_)
    std::vector<float> recordSamples_;
    std::vector<RecordedSegment> recordSegments_;
    std::vector<double> recordSplices_;
    std::atomic<int64_t> bridgedBlocks_{0};
    int64_t lastPlayedEnd_ = -1;

    PitchAnalysis pitchAnalysis_;  // the live detector (analysis thread only)
};

}  // namespace quavora
