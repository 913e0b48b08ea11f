// Device backend on miniaudio: one context, at most one output and one input
// device, device lists and the choice of devices by UID.
//
// A UID is miniaudio's own identifier of a device for the backend in use: the
// PulseAudio sink or source name, the ALSA device name, or (null backend,
// JACK) the device number as decimal text.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devices/backend.h"
#include "devices/device_info.h"
#include "devices/realtime.h"
#include "capture/capture.h"
#include "devices/devices.h"
#include "engine/transport/transport.h"
#include "miniaudio.h"

namespace quavora {
namespace {

// QUAVORA_NULL_AUDIO switches to miniaudio's null backend only when it is exactly "1".
bool nullAudioRequested() {
    const char* v = std::getenv("QUAVORA_NULL_AUDIO");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

bool initContext(ma_context& context) {
    ma_context_config config = ma_context_config_init();
    ma_backend nullBackend = ma_backend_null;
    const bool useNull = nullAudioRequested();
    if (ma_context_init(useNull ? &nullBackend : nullptr, useNull ? 1 : 0, &config, &context) != MA_SUCCESS) {
        return false;
    }
    device_info::prepare(context);
    return true;
}

std::string textOf(const char* chars, size_t capacity) { return std::string(chars, strnlen(chars, capacity)); }

// The UID of an enumerated device under the context's backend.
std::string uidOf(const ma_context& context, const ma_device_id& id) {
    switch (context.backend) {
        case ma_backend_pulseaudio: return textOf(id.pulse, sizeof id.pulse);
        case ma_backend_alsa: return textOf(id.alsa, sizeof id.alsa);
        case ma_backend_jack: return std::to_string(id.jack);
        case ma_backend_null: return std::to_string(id.nullbackend);
        default: return "";
    }
}

// The playback (capture false) or capture list of the context; false on failure.
bool enumerate(ma_context& context, bool capture, ma_device_info*& infos, ma_uint32& count) {
    ma_device_info* playback = nullptr;
    ma_device_info* captureInfos = nullptr;
    ma_uint32 playbackCount = 0;
    ma_uint32 captureCount = 0;
    if (ma_context_get_devices(&context, &playback, &playbackCount, &captureInfos, &captureCount) != MA_SUCCESS) {
        return false;
    }
    infos = capture ? captureInfos : playback;
    count = capture ? captureCount : playbackCount;
    return infos != nullptr || count == 0;
}

// First device whose UID equals `uid` byte for byte; an empty UID is never found.
bool findDevice(ma_context& context, const std::string& uid, bool capture, ma_device_id& out) {
    if (uid.empty()) return false;
    ma_device_info* infos = nullptr;
    ma_uint32 count = 0;
    if (!enumerate(context, capture, infos, count)) return false;
    for (ma_uint32 i = 0; i < count; ++i) {
        if (uidOf(context, infos[i].id) == uid) {
            out = infos[i].id;
            return true;
        }
    }
    return false;
}

// UID of the first device flagged as the system default; "" if none.
std::string defaultDevice(ma_context& context, bool capture) {
    ma_device_info* infos = nullptr;
    ma_uint32 count = 0;
    if (!enumerate(context, capture, infos, count)) return "";
    for (ma_uint32 i = 0; i < count; ++i) {
        if (infos[i].isDefault) return uidOf(context, infos[i].id);
    }
    return "";
}

std::string preferredMicrophoneIn(ma_context& context) {
    std::string uid;
    if (device_info::preferredMicrophone(context, uid)) return uid;
    return defaultDevice(context, true);
}

// Render calls take this many milliseconds of frames, whatever the server.
constexpr ma_uint32 kRenderCallMs = 10;
// What a sound server (PulseAudio, PipeWire's PulseAudio server) keeps queued
// for the output stream, refilled in requests of one render call: a desktop
// may hold up the device thread for tens of milliseconds (other processes,
// the server's own scheduling), and this much queued audio covers that; the
// output stamps count it, so alignment does not change.
constexpr double kServerBufferMs = 40.0;
// PipeWire's PulseAudio server asks for data in requests of this length
// instead: it grants a longer queue for them (60 ms, where 10 ms requests get
// 30), which a busy desktop's stalls of the device thread need there.
constexpr double kPipeWireRequestMs = 20.0;

// Thread CPU time in nanoseconds (the device thread's own render cost).
int64_t threadCpuNanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Device buffering in milliseconds from the device-side settings miniaudio reports.
template <typename Side>
double bufferLatencyMs(const Side& side) {
    if (side.internalSampleRate == 0) return 0.0;
    const double periods = side.internalPeriods > 0 ? side.internalPeriods : 1;
    return side.internalPeriodSizeInFrames * 1000.0 * periods / side.internalSampleRate;
}

// A UID held without allocation, so that notifications can store one.
// miniaudio's string identifiers are at most 255 bytes.
using UidText = std::array<char, 256>;

void storeUid(UidText& slot, const std::string& uid) {
    const size_t n = std::min(uid.size(), slot.size() - 1);
    std::memcpy(slot.data(), uid.data(), n);
    slot[n] = '\0';
}

class MiniaudioBackend final : public Backend {
public:
    explicit MiniaudioBackend(const DevicePeers& p) : peers(p), outputTiming(p.sampleRate), inputTiming(p.sampleRate) {
        activeOutputId[0] = '\0';
        activeInputId[0] = '\0';
        outputTiming.engineFrames = [](void* user) {
            return static_cast<Transport*>(user)->publishedOutputFrames().value();
        };
        outputTiming.user = &peers.transport;
        inputTiming.engineFrames = [](void* user) {
            return static_cast<Capture*>(user)->capturedFrames().value();
        };
        inputTiming.user = &peers.capture;
        // A jump of either path moves what the singer hears against what is captured.
        outputTiming.jumped = inputTiming.jumped = [](void* capture) { static_cast<Capture*>(capture)->pathJumped(); };
        outputTiming.jumpedUser = inputTiming.jumpedUser = &peers.capture;
        outputTiming.lineJumped = [](void* user, double ms, int64_t nanos) {
            static_cast<MiniaudioBackend*>(user)->renderStats.lineJumped(ms, nanos);
        };
        outputTiming.underflow = [](void* user) {
            static_cast<MiniaudioBackend*>(user)->renderStats.underflow(nanosOf(HostClock::now()));
        };
        outputTiming.statsUser = this;
    }

    ~MiniaudioBackend() override {
        {
            std::lock_guard<std::mutex> lock(backendMutex);
            stopLocked(true);
        }
        stopOutput();
        if (contextReady) ma_context_uninit(&context);
    }

    bool startOutput() override { return start(false); }
    void stopOutput() override { stop(false); }
    bool startInput() override { return start(true); }
    void stopInput() override { stop(true); }

    // What the server tells once it has told it (the same figures the stamps
    // use), else the device buffer and the platform's figure.
    double outputLatencyMs() override {
        if (!outputRunning.load(std::memory_order_acquire)) return 0.0;
        const double measured = outputMeasuredMs.load(std::memory_order_relaxed);
        if (!std::isnan(measured)) return measured;
        return outputBufferOf(outputDevice) + outputPlatformLatencyMs.load(std::memory_order_relaxed);
    }
    double inputLatencyMs() override {
        if (!inputRunning.load(std::memory_order_acquire)) return 0.0;
        const double measured = inputMeasuredMs.load(std::memory_order_relaxed);
        if (!std::isnan(measured)) return measured;
        return bufferLatencyMs(inputDevice.capture) + inputPlatformLatencyMs.load(std::memory_order_relaxed);
    }

    void setOutputDevice(const std::string& uid) override { choose(false, uid); }
    void setInputDevice(const std::string& uid) override { choose(true, uid); }

    AudioStats stats() override {
        AudioStats out;
        renderStats.read(HostClock::now().time_since_epoch().count(), out);
        if (outputRunning.load(std::memory_order_acquire)) {
            out.outputBufferMs = outputBufferOf(outputDevice);
        }
        return out;
    }

    std::string activeOutputDevice() override { return activeId(false); }
    std::string activeInputDevice() override { return activeId(true); }

    void revive() override {
        std::lock_guard<std::mutex> lock(backendMutex);
        for (const bool input : {false, true}) {
            if (!(input ? inputRunning : outputRunning).load()) continue;
            if ((input ? inputLost : outputLost).load()) {
                // The server ended the stream (its device went away): open the
                // direction again, on the chosen device or else the default.
                stopLocked(input);
                startLocked(input);
                continue;
            }
            ma_device* device = input ? &inputDevice : &outputDevice;
            const ma_device_state state = ma_device_get_state(device);
            if (state != ma_device_state_started && state != ma_device_state_starting) ma_device_start(device);
        }
    }

private:
    bool ensureContext() {
        if (!contextReady) contextReady = initContext(context);
        return contextReady;
    }

    bool start(bool input) {
        std::lock_guard<std::mutex> lock(backendMutex);
        return startLocked(input);
    }

    void stop(bool input) {
        std::lock_guard<std::mutex> lock(backendMutex);
        stopLocked(input);
    }

    // Both with backendMutex held.
    bool startLocked(bool input) {
        std::atomic<bool>& running = input ? inputRunning : outputRunning;
        if (running.load()) return true;
        if (!ensureContext()) return false;

        ma_device_config config = ma_device_config_init(input ? ma_device_type_capture : ma_device_type_playback);
        config.sampleRate = static_cast<ma_uint32>(peers.sampleRate);
        config.periodSizeInMilliseconds = kRenderCallMs;
        config.performanceProfile = ma_performance_profile_low_latency;
        config.resampling.linear.lpfOrder = 8;
        if (input) {
            config.capture.format = ma_format_f32;
            config.capture.channels = 1;
            config.dataCallback = &MiniaudioBackend::onInput;
        } else {
            config.playback.format = ma_format_f32;
            config.playback.channels = 2;
            config.dataCallback = &MiniaudioBackend::onOutput;
        }
        config.notificationCallback = &MiniaudioBackend::onNotification;
        config.pUserData = this;

        // The chosen device when it exists, else the system default.
        const std::string wanted = input ? (requestedInputId.empty() ? preferredMicrophoneIn(context) : requestedInputId)
                                         : requestedOutputId;
        ma_device_id id{};
        const bool found = findDevice(context, wanted, input, id);
        if (found) (input ? config.capture.pDeviceID : config.playback.pDeviceID) = &id;

        // Cleared before the device starts: its started notification refreshes them.
        (input ? inputPlatformLatencyMs : outputPlatformLatencyMs).store(0.0);
        (input ? inputMeasuredMs : outputMeasuredMs).store(kNotMeasured);
        (input ? inputLost : outputLost).store(false);
        if (!input) outputTiming.bufferMs.store(kNotMeasured);
        ma_device& device = input ? inputDevice : outputDevice;
        if (ma_device_init(&context, &config, &device) != MA_SUCCESS) return false;
        if (ma_device_start(&device) != MA_SUCCESS) {
            ma_device_uninit(&device);
            return false;
        }
        running.store(true, std::memory_order_release);

        const std::string active = found ? wanted : defaultDevice(context, input);
        std::lock_guard<std::mutex> names(namesMutex);
        storeUid(input ? activeInputId : activeOutputId, active);
        return true;
    }

    void stopLocked(bool input) {
        std::atomic<bool>& running = input ? inputRunning : outputRunning;
        if (!running.load()) return;
        ma_device& device = input ? inputDevice : outputDevice;
        // Stop first: that wakes the device thread, which may be waiting on a
        // stream the server has ended (it would never wake for uninit alone).
        // Uninit then waits for the thread: no callback runs afterwards.
        ma_device_stop(&device);
        ma_device_uninit(&device);
        running.store(false, std::memory_order_release);
        realtime::forget((input ? inputThread : outputThread).exchange(0));
        // The device thread is gone and its main loop with the timing timer.
        device_info::StreamTiming& timing = input ? inputTiming : outputTiming;
        timing.timer = nullptr;
        timing.restart();
        (input ? inputMeasuredMs : outputMeasuredMs).store(kNotMeasured);
    }

    void choose(bool input, const std::string& uid) {
        bool wasRunning = false;
        {
            std::lock_guard<std::mutex> lock(backendMutex);
            std::string& requested = input ? requestedInputId : requestedOutputId;
            if (uid == requested) return;
            requested = uid;
            wasRunning = (input ? inputRunning : outputRunning).load();
        }
        // A running direction moves to the new device at once.
        if (wasRunning) {
            stop(input);
            start(input);
        }
    }

    std::string activeId(bool input) {
        UidText copy{};
        {
            std::lock_guard<std::mutex> names(namesMutex);
            copy = input ? activeInputId : activeOutputId;
        }
        return std::string(copy.data());
    }

    // The output buffer in milliseconds: what the server granted, else the
    // device buffer miniaudio set up.
    double outputBufferOf(const ma_device& device) const {
        const double granted = outputTiming.bufferMs.load(std::memory_order_relaxed);
        return std::isnan(granted) ? bufferLatencyMs(device.playback) : granted;
    }

    static void onOutput(ma_device* device, void* output, const void*, ma_uint32 frames) {
        auto* self = static_cast<MiniaudioBackend*>(device->pUserData);
        const DevicePeers& e = self->peers;
        const int64_t cpuBefore = threadCpuNanos();
        const HostTime now = HostClock::now();
        HostTime heardAt;
        if (self->outputTiming.lock.locked()) {
            // When the server says this buffer's first frame is heard, on the
            // line through its timing answers.
            heardAt = hostTime(self->outputTiming.lock.timeOf(e.transport.publishedOutputFrames().value()));
            smooth(self->outputMeasuredMs, static_cast<double>((heardAt - now).count()) * 1e-6);
        } else {
            // The latency of this running device (the running flag is set only
            // after start returns, while the first buffers may come before).
            const double latencyMs =
                self->outputBufferOf(*device) + self->outputPlatformLatencyMs.load(std::memory_order_relaxed);
            heardAt = now + nanosFromMs(latencyMs);
        }
        const HostTime due = heardAt;
        heardAt += nanosFromMs(e.transport.outputDelayMs());
        e.host.outputBuffer(static_cast<float*>(output), static_cast<int>(frames), heardAt);
        // Late: the buffer's first frame was due before the call ended.
        const HostTime end = HostClock::now();
        const double bufferNanos = frames * 1e9 / e.sampleRate;
        self->renderStats.call(end.time_since_epoch().count(), static_cast<double>(threadCpuNanos() - cpuBefore) / bufferNanos,
                               static_cast<double>((end - now).count()) * 1e-6, end > due);
    }

    static void onInput(ma_device* device, void*, const void* input, ma_uint32 frames) {
        auto* self = static_cast<MiniaudioBackend*>(device->pUserData);
        const DevicePeers& e = self->peers;
        const HostTime now = HostClock::now();
        const Nanos length = Timebase(e.sampleRate).framesDuration(frames);
        HostTime firstFrameAt;
        if (self->inputTiming.lock.locked()) {
            // When the server says the buffer's first frame entered the microphone.
            firstFrameAt = hostTime(self->inputTiming.lock.timeOf(e.capture.capturedFrames().value()));
            smooth(self->inputMeasuredMs, static_cast<double>((now - firstFrameAt - length).count()) * 1e-6);
        } else {
            const double latencyMs =
                bufferLatencyMs(device->capture) + self->inputPlatformLatencyMs.load(std::memory_order_relaxed);
            firstFrameAt = now - nanosFromMs(latencyMs) - length;
        }
        e.host.inputBuffer(static_cast<const float*>(input), static_cast<int>(frames), firstFrameAt);
    }

    // The latency reported for a direction: its figure over the last few
    // second or two of buffers (device thread; one writer).
    static void smooth(std::atomic<double>& figure, double ms) {
        const double old = figure.load(std::memory_order_relaxed);
        figure.store(std::isnan(old) ? ms : old + 0.01 * (ms - old), std::memory_order_relaxed);
    }

    static void onNotification(const ma_device_notification* notification) {
        const ma_device_notification_type type = notification->type;
        if (type != ma_device_notification_type_started && type != ma_device_notification_type_rerouted) return;
        ma_device* device = notification->pDevice;
        auto* self = static_cast<MiniaudioBackend*>(device->pUserData);
        const bool input = device != &self->outputDevice;
        if (type == ma_device_notification_type_started) self->promoteDeviceThread(*device, input);
        if (!input) {
            // A new or moved stream settles before its line's restarts count as dropouts.
            self->renderStats.streamStarted(nanosOf(HostClock::now()));
            // Render calls stay as they are; the server keeps more of them queued.
            const double requestMs = device_info::onPipeWire() ? kPipeWireRequestMs : kRenderCallMs;
            device_info::setOutputBuffer(*device, kServerBufferMs, requestMs, self->outputTiming);
            device_info::watchUnderflow(*device, self->outputTiming);
        }
        device_info::refreshLatency(*device, input, input ? self->inputPlatformLatencyMs : self->outputPlatformLatencyMs);
        device_info::watchStream(*device, input, input ? self->inputLost : self->outputLost);
        // A new or moved stream: its timing line starts again.
        device_info::watchTiming(*device, input, input ? self->inputTiming : self->outputTiming);
        if (type != ma_device_notification_type_rerouted) return;
        UidText uid{};
        if (!device_info::currentDevice(*device, input, uid.data(), uid.size())) return;
        std::lock_guard<std::mutex> names(self->namesMutex);
        (input ? self->activeInputId : self->activeOutputId) = uid;
    }

    // Real-time priority for a device thread (not under null audio, which
    // only paces tests), once per thread.
    void promoteDeviceThread(const ma_device& device, bool input) {
        std::atomic<int64_t>& thread = input ? inputThread : outputThread;
        if (device.pContext->backend == ma_backend_null) return;
        const int64_t id = realtime::currentThreadId();
        if (thread.load() == id) return;
        if (realtime::promoteCurrentThread() != realtime::Grant::normal) thread.store(id);
    }

    const DevicePeers peers;
    std::mutex backendMutex;
    ma_context context{};
    ma_device outputDevice{};
    ma_device inputDevice{};
    bool contextReady = false;
    // Atomic because latency queries read them without the backend's lock.
    std::atomic<bool> outputRunning{false};
    std::atomic<bool> inputRunning{false};
    std::atomic<double> outputPlatformLatencyMs{0.0};
    std::atomic<double> inputPlatformLatencyMs{0.0};
    // Set on the device thread when the server ends a running stream.
    std::atomic<bool> outputLost{false};
    std::atomic<bool> inputLost{false};
    // Each direction's timing as the server tells it (device thread), and the
    // latency it gives (NaN until measured).
    static constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();
    device_info::StreamTiming outputTiming;
    device_info::StreamTiming inputTiming;
    std::atomic<double> outputMeasuredMs{kNotMeasured};
    std::atomic<double> inputMeasuredMs{kNotMeasured};
    RenderStats renderStats;
    // Kernel ids of device threads made real-time (0: none).
    std::atomic<int64_t> outputThread{0};
    std::atomic<int64_t> inputThread{0};
    std::mutex namesMutex;
    UidText activeOutputId{};
    UidText activeInputId{};
    std::string requestedOutputId;
    std::string requestedInputId;
};

}  // namespace

std::unique_ptr<Backend> makeBackend(const DevicePeers& peers) {
    return std::make_unique<MiniaudioBackend>(peers);
}

// Uninitialises a context on every way out of a query, a failed allocation too.
struct ContextRelease {
    ma_context& context;
    ~ContextRelease() { ma_context_uninit(&context); }
};

std::vector<DeviceInfo> listDevices(bool input) {
    std::vector<DeviceInfo> list;
    ma_context context{};
    if (!initContext(context)) return list;
    ContextRelease release{context};
    ma_device_info* infos = nullptr;
    ma_uint32 count = 0;
    if (enumerate(context, input, infos, count)) {
        list.reserve(count);
        for (ma_uint32 i = 0; i < count; ++i) {
            list.push_back(DeviceInfo{uidOf(context, infos[i].id), textOf(infos[i].name, sizeof infos[i].name),
                                      infos[i].isDefault != 0});
        }
    }
    return list;
}

std::string preferredMicrophone() {
    ma_context context{};
    if (!initContext(context)) return "";
    ContextRelease release{context};
    return preferredMicrophoneIn(context);
}

std::string deviceListText(const std::vector<DeviceInfo>& devices) {
    std::string text;
    for (const DeviceInfo& d : devices) {
        text += d.id;
        text += '\t';
        text += d.name;
        text += '\t';
        text += d.isDefault ? '1' : '0';
        text += '\n';
    }
    return text;
}

}  // namespace quavora
