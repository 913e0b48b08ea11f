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

#include "devices/backend.h"

namespace quavora {

class Engine {
public:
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
    // Body of the analysis thread.
    void analysisLoop();

    // Device-facing helpers used by the backend's callbacks.
    double outputDelay() const { return outputDelayMs.load(std::memory_order_relaxed); }

    // ---- fields, in declaration order ----
    const int sampleRate;
    std::unique_ptr<Backend> backend;
    std::mutex deviceMutex;
    std::mutex renderMutex;

    // transport, render pipeline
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

    // note events and piano
    std::atomic<double> echoBeat{0.0};
    std::atomic<bool> pianoEnabled{true};
    std::atomic<bool> clickEnabled{false};
    std::atomic<float> pianoVolume{0.9f};
    std::atomic<float> clickVolume{0.6f};

    // song clock and output stamp
    std::atomic<int64_t> clockCount{0};
    std::atomic<int64_t> outputStampFrame{-1};
    std::atomic<int64_t> outputStampNanos{0};

    // capture
    std::vector<float> captureRing;
    std::atomic<int64_t> captureFrames{0};
    std::atomic<int64_t> captureStampFrame{-1};
    std::atomic<int64_t> captureStampNanos{0};
    std::atomic<bool> micActive{false};
    float micLevel = 0.0f;
    std::atomic<double> latencyOffsetMs{0.0};
    std::atomic<double> cachedOutputLatencyMs{0.0};
    std::atomic<double> outputDelayMs{0.0};
    std::atomic<float> levelGateDb{-45.0f};
    std::atomic<float> clarityThreshold{0.9f};

    // render and recorder statistics
    std::atomic<int64_t> silentCallbacks{0};
    std::atomic<int64_t> slowCallbacks{0};
    std::atomic<int64_t> bridgedBlocks{0};
    std::atomic<int64_t> slowestCallbackUs{0};

    std::mutex threadMutex;  // guards the analysisThread handle in start and stop
    std::thread analysisThread;
    std::atomic<bool> analysisRunning{false};

    static constexpr int kMaxChunk = 2048;
    static constexpr int kCaptureRingFrames = 262144;
};

}  // namespace quavora
