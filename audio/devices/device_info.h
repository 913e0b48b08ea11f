// What the system's sound server tells about devices beyond miniaudio's
// enumeration: the latency of the device a stream runs on, which device that
// is after the server moved the stream, and which input is the preferred
// microphone. Each platform has its own implementation file; where the server
// tells nothing, latency counts 0 and the UIDs are left to the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "devices/server_cycle.h"
#include "devices/stamp_lock.h"
#include "miniaudio.h"

namespace quavora::device_info {

// Loads what the queries below need (once per process) and asks the server
// what it is. Called on an application thread when a context is made, so that
// the device threads never load or wait for anything.
void prepare(const ma_context& context);

// Stores into `latencyMs` the latency of the device that `device` (its capture
// side when `input`, else its playback side) runs on, in milliseconds, beyond
// the device buffer; 0 where the server tells nothing. On a server that
// answers later the value is stored when the answer arrives, on the device's
// own thread. Call only from the device's notification callback: the device's
// server connection is then not in use by another thread. Never waits.
void refreshLatency(ma_device& device, bool input, std::atomic<double>& latencyMs);

// UID of the device that the stream of `device` runs on now, copied with its
// terminating zero into `out` (`capacity` bytes, cut to fit). False when the
// server does not tell. Notification callback only, as above. Allocates nothing.
bool currentDevice(ma_device& device, bool input, char* out, size_t capacity);

// Arranges for `lost` to be set when the server ends the stream of `device`
// (for example because the device it was opened on went away); miniaudio
// itself keeps such a device in the started state. Notification callback
// only, as above; `lost` must outlive the device.
void watchStream(ma_device& device, bool input, std::atomic<bool>& lost);

// What the server tells about when a stream's frames are heard (output) or
// entered the microphone (input), as a line through the engine's own frame
// counter of that direction (output frames rendered, capture frames
// delivered). Fed and read on the device thread only; the counters it reads
// are written on that same thread.
struct StreamTiming {
    explicit StreamTiming(int sampleRate) : lock(sampleRate) {}
    StampLock lock;
    // Output: the server's processing cycle, from the read positions it reports.
    ServerCycle cycle;
    // Answers since the stream started (output: fed or waiting for the cycle).
    int answers = 0;
    // The stream (re)starts: a new line, cycle and count.
    void restart() {
        lock.reset();
        cycle.restart();
        answers = 0;
    }
    // The engine's counter of this direction, read on the device thread.
    int64_t (*engineFrames)(void* user) = nullptr;
    // Told (on the device thread) when the line restarts after a genuine jump.
    void (*jumped)(void* jumpedUser) = nullptr;
    void* jumpedUser = nullptr;
    // Told (on the device thread) when the line restarted, with how many
    // milliseconds later (positive: the stream may have run dry) than it said
    // and the host time of the answer, and when the server reports that the
    // stream ran dry (output only, see watchUnderflow).
    void (*lineJumped)(void* statsUser, double ms, int64_t nanos) = nullptr;
    void (*underflow)(void* statsUser) = nullptr;
    void* statsUser = nullptr;
    // Output: the buffer length the server granted in milliseconds (NaN until
    // it tells; see setOutputBuffer).
    std::atomic<double> bufferMs{std::numeric_limits<double>::quiet_NaN()};
    void* user = nullptr;
    // The device and direction being followed (set by watchTiming).
    ma_device* device = nullptr;
    bool input = false;
    // The server's periodic timer on the device's main loop, while it runs,
    // and the state of its varied intervals.
    void* timer = nullptr;
    unsigned ticks = 0;
    // Measurements taken, for tests and statistics.
    std::atomic<int64_t> measurements{0};
};

// Starts (again) following the timing of the stream of `device`: the line
// restarts, and a timer on the device's own main loop asks the server for the
// stream's timing every few tens of milliseconds; each answer, handled on the
// device thread outside the data callback, feeds `timing.lock`. Nothing on
// servers that tell nothing. Notification callback only, as above.
void watchTiming(ma_device& device, bool input, StreamTiming& timing);

// Asks the server for an output buffer of `targetMs` (the length it keeps
// queued for the stream) refilled in requests of `requestMs`, played on
// through underruns where the server keeps the stream's time then;
// `timing.bufferMs` receives the length the server grants, now and when it
// answers (device thread). Nothing on servers that tell nothing. Notification
// callback only.
void setOutputBuffer(ma_device& device, double targetMs, double requestMs, StreamTiming& timing);

// Whether prepare() found PipeWire's PulseAudio server (false until it ran,
// and on any other server).
bool onPipeWire();

// Arranges for `timing.underflow` to be told when the server reports that the
// output stream of `device` ran dry. Notification callback only, as above.
void watchUnderflow(ma_device& device, StreamTiming& timing);

// The preferred microphone as the server sees it: the default input, unless it
// is a Bluetooth device and a built-in input exists, which is then preferred;
// "" when the default input is Bluetooth and no built-in input exists. False
// (and `uid` untouched) when the server tells nothing about bus and form
// factor; the caller then takes the default input of the enumeration.
bool preferredMicrophone(const ma_context& context, std::string& uid);

}  // namespace quavora::device_info
