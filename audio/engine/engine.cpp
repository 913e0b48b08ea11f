#include "engine/engine.h"

#include <time.h>

#include <chrono>
#include <cstring>

namespace quavora {

Engine::Engine(int rate)
    : sampleRate(rate),
      stretcher(std::make_unique<Stretcher>(rate)),
      sourceScratch(2 * kMaxSourceFrames, 0.0f),
      instrumentBus(kMaxChunk, 0.0f),
      voiceBus(kMaxChunk, 0.0f),
      voiceScratch(kMaxChunk, 0.0f),
      captureRing(kCaptureRingFrames) {
    // Last step: the backend, with every device stopped.
    backend = makeBackend(*this);
}

Engine::~Engine() {
    // Devices and the analysis thread stop before any field is freed.
    stop();
    for (Track& t : tracks) unmap(t);
}

int64_t Engine::nowNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool Engine::start() {
    {
        // The thread handle is guarded so that concurrent start and stop calls
        // never assign to a joinable thread or join one twice.
        std::lock_guard<std::mutex> lock(threadMutex);
        if (!analysisRunning.exchange(true)) {
            if (analysisThread.joinable()) analysisThread.join();
            analysisThread = std::thread([this] { analysisLoop(); });
        }
    }
    std::lock_guard<std::mutex> lock(deviceMutex);
    return backend ? backend->startOutput() : false;
}

void Engine::stop() {
    {
        std::lock_guard<std::mutex> lock(deviceMutex);
        if (backend) {
            backend->stopInput();
            backend->stopOutput();
        }
        micActive.store(false);
    }
    std::lock_guard<std::mutex> lock(threadMutex);
    analysisRunning.store(false);
    if (analysisThread.joinable()) analysisThread.join();
}

}  // namespace quavora
