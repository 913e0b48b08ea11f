#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "devices/backend.h"
#include "engine/keys.h"
#include "files/cache_format.h"

namespace quavora {

Engine::Engine(int rate)
    : sampleRate_(rate),
      mixer_(rate),
      instruments_(rate),
      transport_(rate, *this),
      voices_(rate),
      capture_(rate, transport_),
      devices_(DevicePeers{rate, *this, transport_, capture_}) {}

Engine::~Engine() {
    // An engine still armed for the computer keyboard is disarmed first, so
    // that no key event reaches it once it is gone.
    KeyboardPiano::shared().keysArm(this, false, 0);
    // Devices and the analysis thread stop before any field is freed.
    stop();
    mixer_.unmapAll();
}

int64_t Engine::nowNanos() { return nanosOf(HostClock::now()); }

// ---- lifecycle ----

bool Engine::start() {
    // Start and stop hold the lifecycle lock throughout, so that one never
    // runs between the other's steps: a start that came between a stop's
    // device part and its joins would find the threads' flags still set,
    // start only the output, and leave it running with no stretch worker and
    // no analysis thread once the stop had joined them.
    std::lock_guard<std::mutex> lifecycle(threadMutex_);
    if (!analysisRunning_.exchange(true)) {
        if (analysisThread_.joinable()) analysisThread_.join();
        analysisThread_ = std::thread([this] { capture_.analysisLoop(analysisRunning_); });
    }
    // The stretch worker runs before the output starts, so that no device
    // buffer restarts a stretcher itself.
    if (!stretchRunning_.exchange(true)) {
        if (stretchThread_.joinable()) stretchThread_.join();
        stretchThread_ = std::thread([this] { mixer_.workerLoop(stretchRunning_); });
    }
    return devices_.startOutput();
}

void Engine::stop() {
    std::lock_guard<std::mutex> lifecycle(threadMutex_);
    devices_.stopAll();
    analysisRunning_.store(false);
    if (analysisThread_.joinable()) analysisThread_.join();
    // After the output: no render call hands it work any more.
    stretchRunning_.store(false, std::memory_order_release);
    mixer_.wakeWorker();
    if (stretchThread_.joinable()) stretchThread_.join();
}

std::thread::id Engine::analysisThreadId() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    return analysisThread_.get_id();
}

// ---- transport ----

void Engine::revive() { devices_.revive(); }

void Engine::play() {
    revive();
    capture_.playRequested(HostClock::now());
    transport_.play();
}

bool Engine::tryOutputLatencyMs(double& ms) { return devices_.tryOutputLatencyMs(ms); }

// ---- structural setters ----

bool Engine::setTrack(int slot, const char* path) {
    if (static_cast<unsigned>(slot) >= static_cast<unsigned>(kTrackSlots)) return false;
    TrackContents contents;
    if (!TrackMixer::mapCacheFile(path, contents)) return false;
    // A cache decoded at another rate would play at the wrong speed and
    // pitch: it is refused like a file that is no cache (decode it again at
    // the engine's rate).
    CacheHeader header;
    if (contents.mapping != nullptr &&
        (!parseCacheHeader(static_cast<const unsigned char*>(contents.mapping), contents.mappingSize, header) ||
         header.rate != static_cast<uint32_t>(sampleRate_))) {
        TrackMixer::unmap(contents);
        return false;
    }
    TrackContents old;
    {
        std::lock_guard<std::mutex> lock(renderMutex_);
        old = mixer_.swapTrack(slot, contents);
    }
    TrackMixer::unmap(old);
    return true;
}

void Engine::setNotes(std::vector<double> times, std::vector<double> durations, std::vector<int> pitches) {
    // Entry i of each list belongs to note i: a longer list's extra entries have no note.
    size_t n = std::min({times.size(), durations.size(), pitches.size()});
    // A note whose time or length is not a finite number cannot be placed on
    // the song (a NaN time would also stop the cursor walk for every later
    // note): it is dropped, the others keep their order.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(times[i]) || !std::isfinite(durations[i])) continue;
        times[kept] = times[i];
        durations[kept] = durations[i];
        pitches[kept] = pitches[i];
        ++kept;
    }
    n = kept;
    times.resize(n);
    durations.resize(n);
    pitches.resize(n);
    {
        std::lock_guard<std::mutex> lock(renderMutex_);
        instruments_.swapChart(times, durations, pitches);
        cursorsDirty_ = true;
    }
    // The old chart is freed here, after the lock is released.
}

void Engine::setTicks(std::vector<double> times, std::vector<int> kinds) {
    size_t n = std::min(times.size(), kinds.size());
    size_t kept = 0;  // clicks at no finite time are dropped, as notes are
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(times[i])) continue;
        times[kept] = times[i];
        kinds[kept] = kinds[i];
        ++kept;
    }
    n = kept;
    times.resize(n);
    kinds.resize(n);
    {
        std::lock_guard<std::mutex> lock(renderMutex_);
        instruments_.swapTicks(times, kinds);
        cursorsDirty_ = true;
    }
}

int Engine::loadPiano(const char* directory) {
    PianoBank bank = Instruments::loadBank(directory, sampleRate_);
    if (bank.samples.empty()) return 0;  // the current bank stays
    const int count = static_cast<int>(bank.samples.size());
    {
        std::lock_guard<std::mutex> lock(renderMutex_);
        instruments_.swapBank(bank);
    }
    // The old bank is freed here, after the lock is released.
    return count;
}

void Engine::setVoice(int index, std::vector<float> samples, int sampleRate, std::vector<VoiceClip> clips) {
    if (!VoiceTakes::validSlot(index)) return;
    VoiceTake take = voices_.prepare(std::move(samples), sampleRate, std::move(clips));
    {
        std::lock_guard<std::mutex> lock(renderMutex_);
        voices_.swapTake(index, take);
    }
    // The old take is freed here, after the lock is released.
}

// ---- microphone and take recorder ----

bool Engine::micStart() { return devices_.startMicrophone(); }

void Engine::micStop() { devices_.stopMicrophone(); }

void Engine::recordStart() { capture_.recordStart(); }

bool Engine::recordStop(std::vector<float>& samples, std::vector<RecordedSegment>& segments) {
    if (!capture_.recordStop(samples, segments)) return false;
    if (std::getenv("QUAVORA_AUDIO_STATS") != nullptr) {
        std::fprintf(stderr,
                     "quavora audio: take %.2f s in %zu segments; silent callbacks %lld, slow callbacks %lld "
                     "(slowest %lld us), bridged blocks %lld\n",
                     static_cast<double>(samples.size()) / sampleRate_, segments.size(),
                     static_cast<long long>(silentCallbacks()), static_cast<long long>(slowCallbacks()),
                     static_cast<long long>(slowestCallbackUs()), static_cast<long long>(capture_.bridgedBlocks()));
    }
    return true;
}

// ---- devices ----

double Engine::outputLatencyMs() { return devices_.outputLatencyMs(); }
double Engine::inputLatencyMs() { return devices_.inputLatencyMs(); }
void Engine::setOutputDevice(const std::string& uid) { devices_.setOutputDevice(uid); }
void Engine::setInputDevice(const std::string& uid) { devices_.setInputDevice(uid); }
std::string Engine::activeOutputDevice() { return devices_.activeOutputDevice(); }
std::string Engine::activeInputDevice() { return devices_.activeInputDevice(); }
void Engine::useBackend(std::unique_ptr<Backend> backend) { devices_.useBackend(std::move(backend)); }
AudioStats Engine::audioStats() { return devices_.audioStats(); }
LatencyCalibration Engine::calibrateLatency() { return devices_.calibrateLatency(); }

// ---- device threads ----

void Engine::outputBuffer(float* out, int frames, HostTime heardAt) {
    transport_.stampOutput(heardAt);
    renderCall(out, frames, true);
}

void Engine::inputBuffer(const float* input, int frames, HostTime firstFrameAt) {
    capture_.stamp(firstFrameAt);
    capture_.captured(input, frames);
}

}  // namespace quavora
