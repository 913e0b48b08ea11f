// The engine's devices: the backend with its device lock, the device choice,
// the latencies, the output statistics and the latency calibration. The
// backend hands device buffers to the engine through DeviceHost and follows
// the counters of its peers (the transport's output frames, the capture's
// frames).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/time_domains.h"
#include "devices/audio_stats.h"
#include "devices/latency_calibration.h"
#include "devices/latency_probe.h"

namespace quavora {

class Backend;
class Capture;
class Transport;

// Where device buffers go: the engine's render pipeline and capture.
class DeviceHost {
public:
    // Output device thread: one buffer whose first frame is heard at `heardAt`.
    virtual void outputBuffer(float* out, int frames, HostTime heardAt) = 0;
    // Input device thread: one buffer whose first frame entered the microphone at `firstFrameAt`.
    virtual void inputBuffer(const float* input, int frames, HostTime firstFrameAt) = 0;

protected:
    ~DeviceHost() = default;
};

// What a backend works with.
struct DevicePeers {
    int sampleRate;
    DeviceHost& host;
    Transport& transport;  // its published output frames and output delay
    Capture& capture;      // its captured frames, and told when a timing line jumps
};

class Devices {
public:
    // Makes the platform backend, with every device stopped.
    explicit Devices(const DevicePeers& peers);
    ~Devices();
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // ---- application threads; each holds the device lock throughout ----
    // Starts the output device; the backend's answer (true also when it ran already).
    bool startOutput();
    // Stops input and output; the microphone is off afterwards.
    void stopAll();
    // Starts the microphone (capture made ready first); true when it runs.
    bool startMicrophone();
    void stopMicrophone();
    double outputLatencyMs();  // backend output latency plus the output delay
    double inputLatencyMs();
    void setOutputDevice(const std::string& uid);  // "" = system default
    void setInputDevice(const std::string& uid);   // "" = preferred microphone
    std::string activeOutputDevice();
    std::string activeInputDevice();
    AudioStats audioStats();
    // Puts another backend in place (stopping the old one's devices first).
    void useBackend(std::unique_ptr<Backend> backend);

    // ---- application threads, without waiting for the device lock ----
    // Restarts any running device that the system has stopped; nothing when the lock is busy.
    void revive();
    // The backend's output latency; false when the device lock is busy.
    bool tryOutputLatencyMs(double& ms);

    // ---- application thread, while the output runs ----
    // Plays the probe signal, finds it in the input (the microphone is
    // started for the measurement when it is off) and answers the latency
    // offset that lines the stamps up with it (two measurements that agree,
    // taken while the timing did not jump). Takes about two seconds, longer
    // on a busy machine; changes no setting.
    LatencyCalibration calibrateLatency();

    // ---- render thread (mixes the armed signal) and calibration ----
    LatencyProbe& probe() { return probe_; }

private:
    // One measurement; `jumped`: a timing line jumped while the signal was under way.
    LatencyCalibration measureLatency(bool& jumped);

    const DevicePeers peers_;
    std::mutex mutex_;  // guards every call into the backend
    std::unique_ptr<Backend> backend_;
    LatencyProbe probe_;
    std::atomic<bool> calibrating_{false};
};

}  // namespace quavora
