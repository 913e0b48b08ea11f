// Device facts from PulseAudio (or a server speaking its protocol).
//
// libpulse is opened at run time, like miniaudio does, so that the library
// loads on machines without it; then every query answers "nothing known".
// Latency and the current device come from the stream miniaudio opened (on
// the device's own thread, which owns that stream's connection); the
// preferred microphone needs source properties, read over a short-lived
// connection of our own.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "devices/device_info.h"

namespace quavora::device_info {
namespace {

struct PulseApi {
    bool loaded = false;
    decltype(&pa_stream_update_timing_info) streamUpdateTimingInfo = nullptr;
    decltype(&pa_stream_get_timing_info) streamGetTimingInfo = nullptr;
    decltype(&pa_stream_get_device_name) streamGetDeviceName = nullptr;
    decltype(&pa_stream_get_state) streamGetState = nullptr;
    decltype(&pa_stream_set_state_callback) streamSetStateCallback = nullptr;
    decltype(&pa_stream_set_underflow_callback) streamSetUnderflowCallback = nullptr;
    decltype(&pa_stream_set_buffer_attr) streamSetBufferAttr = nullptr;
    decltype(&pa_stream_get_buffer_attr) streamGetBufferAttr = nullptr;
    decltype(&pa_operation_unref) operationUnref = nullptr;
    decltype(&pa_operation_get_state) operationGetState = nullptr;
    decltype(&pa_operation_cancel) operationCancel = nullptr;
    decltype(&pa_mainloop_new) mainloopNew = nullptr;
    decltype(&pa_mainloop_free) mainloopFree = nullptr;
    decltype(&pa_mainloop_get_api) mainloopGetApi = nullptr;
    decltype(&pa_mainloop_prepare) mainloopPrepare = nullptr;
    decltype(&pa_mainloop_poll) mainloopPoll = nullptr;
    decltype(&pa_mainloop_dispatch) mainloopDispatch = nullptr;
    decltype(&pa_context_new) contextNew = nullptr;
    decltype(&pa_context_unref) contextUnref = nullptr;
    decltype(&pa_context_connect) contextConnect = nullptr;
    decltype(&pa_context_disconnect) contextDisconnect = nullptr;
    decltype(&pa_context_get_state) contextGetState = nullptr;
    decltype(&pa_context_get_server_info) contextGetServerInfo = nullptr;
    decltype(&pa_context_get_source_info_list) contextGetSourceInfoList = nullptr;
    decltype(&pa_proplist_gets) proplistGets = nullptr;
};

template <typename F>
bool bind(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

PulseApi loadApi() {
    PulseApi api;
    void* lib = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return api;
    // Kept open for the life of the process: device threads use these
    // functions, and the library is loaded by miniaudio anyway.
    bool ok = true;
    ok &= bind(lib, "pa_stream_update_timing_info", api.streamUpdateTimingInfo);
    ok &= bind(lib, "pa_stream_get_timing_info", api.streamGetTimingInfo);
    ok &= bind(lib, "pa_stream_get_device_name", api.streamGetDeviceName);
    ok &= bind(lib, "pa_stream_get_state", api.streamGetState);
    ok &= bind(lib, "pa_stream_set_state_callback", api.streamSetStateCallback);
    ok &= bind(lib, "pa_stream_set_underflow_callback", api.streamSetUnderflowCallback);
    ok &= bind(lib, "pa_stream_set_buffer_attr", api.streamSetBufferAttr);
    ok &= bind(lib, "pa_stream_get_buffer_attr", api.streamGetBufferAttr);
    ok &= bind(lib, "pa_operation_unref", api.operationUnref);
    ok &= bind(lib, "pa_operation_get_state", api.operationGetState);
    ok &= bind(lib, "pa_operation_cancel", api.operationCancel);
    ok &= bind(lib, "pa_mainloop_new", api.mainloopNew);
    ok &= bind(lib, "pa_mainloop_free", api.mainloopFree);
    ok &= bind(lib, "pa_mainloop_get_api", api.mainloopGetApi);
    ok &= bind(lib, "pa_mainloop_prepare", api.mainloopPrepare);
    ok &= bind(lib, "pa_mainloop_poll", api.mainloopPoll);
    ok &= bind(lib, "pa_mainloop_dispatch", api.mainloopDispatch);
    ok &= bind(lib, "pa_context_new", api.contextNew);
    ok &= bind(lib, "pa_context_unref", api.contextUnref);
    ok &= bind(lib, "pa_context_connect", api.contextConnect);
    ok &= bind(lib, "pa_context_disconnect", api.contextDisconnect);
    ok &= bind(lib, "pa_context_get_state", api.contextGetState);
    ok &= bind(lib, "pa_context_get_server_info", api.contextGetServerInfo);
    ok &= bind(lib, "pa_context_get_source_info_list", api.contextGetSourceInfoList);
    ok &= bind(lib, "pa_proplist_gets", api.proplistGets);
    api.loaded = ok;
    return api;
}

std::once_flag apiOnce;
PulseApi pulseApi;

// The loaded API, or null when libpulse is missing or has not been prepared.
// Device threads only read it after prepare() ran on an application thread.
const PulseApi* api() {
    std::call_once(apiOnce, [] { pulseApi = loadApi(); });
    return pulseApi.loaded ? &pulseApi : nullptr;
}

bool isPulse(const ma_context* context) { return context != nullptr && context->backend == ma_backend_pulseaudio; }

pa_stream* streamOf(ma_device& device, bool input) {
    return static_cast<pa_stream*>(input ? device.pulse.pStreamCapture : device.pulse.pStreamPlayback);
}

double usecToMs(pa_usec_t configured, pa_usec_t measured) {
    // The configured latency is the device's steady figure; servers that do
    // not report it leave it 0, and the measured one stands in.
    const pa_usec_t usec = configured > 0 ? configured : measured;
    return static_cast<double>(usec) / 1000.0;
}

void onPlaybackTiming(pa_stream* stream, int success, void* target) {
    const PulseApi* p = api();
    if (!success || p == nullptr) return;
    if (const pa_timing_info* t = p->streamGetTimingInfo(stream)) {
        static_cast<std::atomic<double>*>(target)->store(usecToMs(t->configured_sink_usec, t->sink_usec));
    }
}

void onCaptureTiming(pa_stream* stream, int success, void* target) {
    const PulseApi* p = api();
    if (!success || p == nullptr) return;
    if (const pa_timing_info* t = p->streamGetTimingInfo(stream)) {
        static_cast<std::atomic<double>*>(target)->store(usecToMs(t->configured_source_usec, t->source_usec));
    }
}

void onStreamState(pa_stream* stream, void* lost) {
    const PulseApi* p = api();
    if (p == nullptr) return;
    const pa_stream_state_t state = p->streamGetState(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        static_cast<std::atomic<bool>*>(lost)->store(true);
    }
}

// ---- stream timing: when frames are heard or entered the microphone ----

// One timing request every 40 ms on average, at intervals between 30 and 50
// ms that vary without a pattern, so that a server's cycle shows in how far
// its positions move (ServerCycle).
int64_t nextTimingInterval(unsigned& state) {
    state = state * 1664525u + 1013904223u;
    return 30000000 + static_cast<int64_t>((state >> 8) % 20001u) * 1000;
}

int64_t clockNanos(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

timeval wallClockIn(int64_t nanos) {
    const int64_t at = clockNanos(CLOCK_REALTIME) + nanos;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(at / 1000000000LL);
    tv.tv_usec = static_cast<suseconds_t>((at % 1000000000LL) / 1000);
    return tv;
}

// How long after leaving the stream's queue a frame is heard, or -1 when that
// is not known yet. PulseAudio measures it (`sink_usec`: what the sink still
// holds). PipeWire's PulseAudio server leaves it 0: there a frame leaves the
// queue when a cycle of the server's graph pulls it and is heard one cycle
// later, and the cycle is the graph's, which the read positions tell
// (ServerCycle). Should they not tell within the first answers (a stream rate
// the server resamples), half the configured latency stands in.
constexpr int kAnswersForCycle = 16;

// The server's cycle in nanoseconds where it stands for the sink's delay, else 0.
double delayingCycleNanos(const pa_timing_info& t, const StreamTiming& timing, int rate) {
    const bool measured = t.sink_usec > 0 || t.configured_sink_usec == 0;
    return !measured && timing.cycle.frames() > 0 && rate > 0 ? timing.cycle.frames() * 1e9 / rate : 0.0;
}

int64_t sinkDelayNanos(const pa_timing_info& t, const StreamTiming& timing, double cycleNanos) {
    if (t.sink_usec > 0 || t.configured_sink_usec == 0) return static_cast<int64_t>(t.sink_usec) * 1000;
    if (cycleNanos > 0.0) return std::llround(cycleNanos);
    if (timing.answers < kAnswersForCycle) return -1;
    return static_cast<int64_t>(t.configured_sink_usec) * 500;
}

// The server's answer, on the device thread between data callbacks: one
// measurement of the line. The stream counts frames from its own start; the
// engine's counter relates to it through the frames miniaudio holds between
// the two (rendered but not yet written, or read but not yet delivered).
void onWatchedTiming(pa_stream* stream, int success, void* user) {
    const PulseApi* p = api();
    auto* timing = static_cast<StreamTiming*>(user);
    if (!success || p == nullptr || timing->device == nullptr || timing->engineFrames == nullptr) return;
    const pa_timing_info* t = p->streamGetTimingInfo(stream);
    if (t == nullptr || t->read_index_corrupt || t->write_index_corrupt) return;
    const ma_device& d = *timing->device;

    // The moment the server took its figures, on the host clock: its own
    // (wall-clock) time stamp when that is recent, else the transport delay
    // before the answer arrived.
    const int64_t monoNow = clockNanos(CLOCK_MONOTONIC);
    const int64_t wallNow = clockNanos(CLOCK_REALTIME);
    const int64_t stamped = static_cast<int64_t>(t->timestamp.tv_sec) * 1000000000LL + t->timestamp.tv_usec * 1000LL;
    const int64_t age = wallNow - stamped;
    const int64_t taken = age >= 0 && age < 200000000 ? monoNow - age
                                                      : monoNow - static_cast<int64_t>(t->transport_usec) * 1000;
    const int64_t engineFrames = timing->engineFrames(timing->user);
    const int64_t resetsBefore = timing->lock.resets();
    if (!timing->input) {
        // Frame `read_index` left the stream's queue for the sink then and is
        // heard after the sink's own latency. Not while the stream is stopped
        // or ran dry: the server was not reading.
        if (!t->playing) return;
        const ma_uint32 bpf = ma_get_bytes_per_frame(d.playback.internalFormat, d.playback.internalChannels);
        if (bpf == 0) return;
        timing->cycle.feed(t->read_index / bpf);
        ++timing->answers;
        const double cycleNanos = delayingCycleNanos(*t, *timing, static_cast<int>(d.playback.internalSampleRate));
        const int64_t sinkDelay = sinkDelayNanos(*t, *timing, cycleNanos);
        if (sinkDelay < 0) return;
        // Where the positions move by whole cycles, the answers scatter over one.
        timing->lock.setStepNanos(cycleNanos);
        const int64_t written = t->write_index / bpf;
        const int64_t base = engineFrames - static_cast<int64_t>(d.playback.intermediaryBufferLen) - written;
        timing->lock.feed(t->read_index / bpf + base, taken + sinkDelay);
    } else {
        // Frame `write_index` entered the stream's queue then, after the
        // source's own latency; a monitor source hears its sink's frames that
        // much before they are played (`sink_usec`), and the microphone of a
        // loopback hears them when they are played.
        const ma_uint32 bpf = ma_get_bytes_per_frame(d.capture.internalFormat, d.capture.internalChannels);
        if (bpf == 0) return;
        const int64_t read = t->read_index / bpf;
        const int64_t base = engineFrames - (read - static_cast<int64_t>(d.capture.intermediaryBufferLen));
        timing->lock.feed(t->write_index / bpf + base, taken - static_cast<int64_t>(t->source_usec) * 1000 +
                                                            static_cast<int64_t>(t->sink_usec) * 1000);
    }
    timing->measurements.fetch_add(1, std::memory_order_relaxed);
    if (timing->lock.resets() != resetsBefore) {
        if (timing->jumped != nullptr) timing->jumped(timing->jumpedUser);
        if (timing->lineJumped != nullptr) timing->lineJumped(timing->statsUser, timing->lock.lastJumpNanos() * 1e-6, taken);
    }
}

void onTimingTimer(pa_mainloop_api* loopApi, pa_time_event* event, const timeval*, void* user) {
    const PulseApi* p = api();
    auto* timing = static_cast<StreamTiming*>(user);
    if (p != nullptr && timing->device != nullptr) {
        pa_stream* stream = streamOf(*timing->device, timing->input);
        if (stream != nullptr && p->streamGetState(stream) == PA_STREAM_READY) {
            pa_operation* op = p->streamUpdateTimingInfo(stream, onWatchedTiming, timing);
            if (op != nullptr) p->operationUnref(op);
        }
    }
    const timeval next = wallClockIn(nextTimingInterval(timing->ticks));
    loopApi->time_restart(event, &next);
}

// ---- output buffering and underflows ----

void onUnderflow(pa_stream*, void* user) {
    auto* timing = static_cast<StreamTiming*>(user);
    if (timing->underflow != nullptr) timing->underflow(timing->statsUser);
}

// The length the server granted for the output stream, in milliseconds.
void storeGrantedLength(const PulseApi* p, pa_stream* stream, StreamTiming& timing) {
    const pa_buffer_attr* attr = p->streamGetBufferAttr(stream);
    if (attr == nullptr || timing.device == nullptr) return;
    const ma_device& d = *timing.device;
    const ma_uint32 bpf = ma_get_bytes_per_frame(d.playback.internalFormat, d.playback.internalChannels);
    if (bpf == 0 || d.playback.internalSampleRate == 0) return;
    timing.bufferMs.store(static_cast<double>(attr->tlength / bpf) * 1000.0 / d.playback.internalSampleRate);
}

void onBufferAttr(pa_stream* stream, int success, void* user) {
    const PulseApi* p = api();
    if (p == nullptr || !success) return;
    storeGrantedLength(p, stream, *static_cast<StreamTiming*>(user));
}

// ---- preferred microphone over a connection of our own ----

struct SourceFacts {
    std::string name;
    bool bluetooth = false;
    bool builtIn = false;
    bool monitor = false;
};

struct Query {
    const PulseApi* p = nullptr;
    std::string defaultSource;
    std::string serverName;
    bool serverDone = false;
    std::vector<SourceFacts> sources;
    bool sourcesDone = false;
    bool failed = false;
};

bool isBluetooth(const PulseApi* p, const pa_proplist* props) {
    const char* bus = p->proplistGets(props, PA_PROP_DEVICE_BUS);
    const char* apiName = p->proplistGets(props, PA_PROP_DEVICE_API);
    return (bus != nullptr && std::strcmp(bus, "bluetooth") == 0) ||
           (apiName != nullptr && std::strcmp(apiName, "bluez") == 0);
}

void onServerInfo(pa_context*, const pa_server_info* info, void* user) {
    auto* q = static_cast<Query*>(user);
    if (info == nullptr) {
        q->failed = true;
    } else {
        if (info->default_source_name != nullptr) q->defaultSource = info->default_source_name;
        if (info->server_name != nullptr) q->serverName = info->server_name;
    }
    q->serverDone = true;
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* q = static_cast<Query*>(user);
    if (eol != 0) {
        if (eol < 0) q->failed = true;
        q->sourcesDone = true;
        return;
    }
    if (info == nullptr || info->name == nullptr) return;
    SourceFacts facts;
    facts.name = info->name;
    facts.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    if (info->proplist != nullptr) {
        facts.bluetooth = isBluetooth(q->p, info->proplist);
        const char* form = q->p->proplistGets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
        facts.builtIn = form != nullptr && std::strcmp(form, "internal") == 0;
    }
    q->sources.push_back(std::move(facts));
}

// Runs the loop until `done` or the deadline; false on timeout or loop error.
template <typename Done>
bool runUntil(const PulseApi* p, pa_mainloop* loop, std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (p->mainloopPrepare(loop, 50000) < 0 || p->mainloopPoll(loop) < 0 || p->mainloopDispatch(loop) < 0) {
            return false;
        }
    }
    return true;
}

// Connects a context of our own to the server `context` talks to, starts
// the operations `ask` returns once it is ready, and runs its loop until
// `done` (at most 3 s); operations still pending then are cancelled. False
// when the server could not be asked or did not answer in time.
template <typename Ask, typename Done>
bool askServer(const PulseApi* p, const ma_context& context, Ask ask, Done done) {
    pa_mainloop* loop = p->mainloopNew();
    if (loop == nullptr) return false;
    pa_context* c = p->contextNew(p->mainloopGetApi(loop), "Quavora");
    bool answered = false;
    if (c != nullptr && p->contextConnect(c, context.pulse.pServerName, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        const bool ready = runUntil(p, loop, deadline,
                                    [&] {
                                        const pa_context_state_t s = p->contextGetState(c);
                                        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
                                    }) &&
                           p->contextGetState(c) == PA_CONTEXT_READY;
        if (ready) {
            const std::vector<pa_operation*> ops = ask(c);
            const bool started = std::none_of(ops.begin(), ops.end(), [](pa_operation* op) { return op == nullptr; });
            answered = started && runUntil(p, loop, deadline, done);
            // Operations still pending point at the caller's state: cancel them before it goes.
            for (pa_operation* op : ops) {
                if (op == nullptr) continue;
                if (p->operationGetState(op) == PA_OPERATION_RUNNING) p->operationCancel(op);
                p->operationUnref(op);
            }
        }
        p->contextDisconnect(c);
    }
    if (c != nullptr) p->contextUnref(c);
    p->mainloopFree(loop);
    return answered;
}

// The server prepare() found; set before any device runs. Output streams play
// on through underruns (see setOutputBuffer) on PulseAudio, which then keeps a
// stream's time; not on PipeWire's PulseAudio server, which resumed later by
// the silence all the same, so it keeps its own handling.
enum class ServerKind { unknown, pulseAudio, pipeWire };
std::atomic<ServerKind> serverKind{ServerKind::unknown};

}  // namespace

void prepare(const ma_context& context) {
    const PulseApi* p = isPulse(&context) ? api() : nullptr;
    if (p == nullptr) return;
    Query q;
    q.p = p;
    const bool answered = askServer(
        p, context,
        [&](pa_context* c) { return std::vector<pa_operation*>{p->contextGetServerInfo(c, onServerInfo, &q)}; },
        [&] { return q.serverDone; });
    ServerKind kind = ServerKind::unknown;
    if (answered && !q.failed) {
        kind = q.serverName.find("PipeWire") != std::string::npos ? ServerKind::pipeWire : ServerKind::pulseAudio;
    }
    serverKind.store(kind);
}

bool onPipeWire() { return serverKind.load() == ServerKind::pipeWire; }

void refreshLatency(ma_device& device, bool input, std::atomic<double>& latencyMs) {
    const PulseApi* p = isPulse(device.pContext) ? api() : nullptr;
    pa_stream* stream = p != nullptr ? streamOf(device, input) : nullptr;
    if (stream == nullptr || p->streamGetState(stream) != PA_STREAM_READY) {
        latencyMs.store(0.0);
        return;
    }
    // The answer arrives on this same thread, in a later turn of the device's
    // loop. A stream torn down before that cancels the operation and the
    // callback never runs; `latencyMs` belongs to the backend, which outlives
    // its devices.
    pa_operation* op = p->streamUpdateTimingInfo(stream, input ? onCaptureTiming : onPlaybackTiming, &latencyMs);
    if (op != nullptr) p->operationUnref(op);
}

void watchStream(ma_device& device, bool input, std::atomic<bool>& lost) {
    const PulseApi* p = isPulse(device.pContext) ? api() : nullptr;
    pa_stream* stream = p != nullptr ? streamOf(device, input) : nullptr;
    if (stream == nullptr) return;
    p->streamSetStateCallback(stream, onStreamState, &lost);
    onStreamState(stream, &lost);  // ended before we looked
}

void watchTiming(ma_device& device, bool input, StreamTiming& timing) {
    timing.restart();
    const PulseApi* p = isPulse(device.pContext) ? api() : nullptr;
    if (p == nullptr || device.pulse.pMainLoop == nullptr || streamOf(device, input) == nullptr) return;
    timing.device = &device;
    timing.input = input;
    if (timing.timer != nullptr) return;  // already ticking on this main loop
    pa_mainloop_api* loopApi = p->mainloopGetApi(static_cast<pa_mainloop*>(device.pulse.pMainLoop));
    const timeval first = wallClockIn(0);
    timing.timer = loopApi->time_new(loopApi, &first, onTimingTimer, &timing);
}

void setOutputBuffer(ma_device& device, double targetMs, double requestMs, StreamTiming& timing) {
    const PulseApi* p = isPulse(device.pContext) ? api() : nullptr;
    pa_stream* stream = p != nullptr ? streamOf(device, false) : nullptr;
    if (stream == nullptr || p->streamGetState(stream) != PA_STREAM_READY) return;
    const ma_uint32 bpf = ma_get_bytes_per_frame(device.playback.internalFormat, device.playback.internalChannels);
    const ma_uint32 rate = device.playback.internalSampleRate;
    if (bpf == 0 || rate == 0) return;
    const auto bytesFor = [&](double ms) { return static_cast<uint32_t>(ms * rate / 1000.0) * bpf; };
    timing.device = &device;
    timing.input = false;
    storeGrantedLength(p, stream, timing);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = bytesFor(targetMs);
    // Played on through an underrun where the server keeps the stream's time
    // then: it keeps the read position moving and drops what comes too late,
    // so the song keeps its time (as on a device the hardware pulls) and the
    // stamps stay on their line. A stream that waits to refill resumes later
    // than every stamp already given to the audio written meanwhile.
    attr.prebuf = serverKind.load() == ServerKind::pulseAudio ? 0 : static_cast<uint32_t>(-1);
    attr.minreq = bytesFor(requestMs);
    attr.fragsize = static_cast<uint32_t>(-1);
    // The answer comes on this thread; `timing` belongs to the backend, which
    // outlives its devices.
    pa_operation* op = p->streamSetBufferAttr(stream, &attr, onBufferAttr, &timing);
    if (op != nullptr) p->operationUnref(op);
}

void watchUnderflow(ma_device& device, StreamTiming& timing) {
    const PulseApi* p = isPulse(device.pContext) ? api() : nullptr;
    pa_stream* stream = p != nullptr ? streamOf(device, false) : nullptr;
    if (stream == nullptr) return;
    p->streamSetUnderflowCallback(stream, onUnderflow, &timing);
}

bool currentDevice(ma_device& device, bool input, char* out, size_t capacity) {
    const PulseApi* p = isPulse(device.pContext) ? api() : nullptr;
    pa_stream* stream = p != nullptr ? streamOf(device, input) : nullptr;
    if (stream == nullptr || out == nullptr || capacity == 0) return false;
    const char* name = p->streamGetDeviceName(stream);
    if (name == nullptr) return false;
    const size_t n = std::min(std::strlen(name), capacity - 1);
    std::memcpy(out, name, n);
    out[n] = '\0';
    return true;
}

bool preferredMicrophone(const ma_context& context, std::string& uid) {
    const PulseApi* p = isPulse(&context) ? api() : nullptr;
    if (p == nullptr) return false;
    Query q;
    q.p = p;
    const bool answered = askServer(
        p, context,
        [&](pa_context* c) {
            return std::vector<pa_operation*>{p->contextGetServerInfo(c, onServerInfo, &q),
                                              p->contextGetSourceInfoList(c, onSourceInfo, &q)};
        },
        [&] { return q.serverDone && q.sourcesDone; });
    if (!answered || q.failed) return false;

    const SourceFacts* def = nullptr;
    for (const SourceFacts& s : q.sources) {
        if (s.name == q.defaultSource) def = &s;
    }
    if (def != nullptr && !def->bluetooth) {
        uid = def->name;
        return true;
    }
    if (def == nullptr && !q.defaultSource.empty()) {
        // A default the list does not show: nothing says it is Bluetooth.
        uid = q.defaultSource;
        return true;
    }
    // Bluetooth (or no) default input: the first built-in input, monitors excluded.
    for (const SourceFacts& s : q.sources) {
        if (s.builtIn && !s.monitor) {
            uid = s.name;
            return true;
        }
    }
    uid.clear();
    return true;
}

}  // namespace quavora::device_info
