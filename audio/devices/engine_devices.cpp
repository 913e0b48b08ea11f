// The engine's device methods: each holds the engine's device mutex for its
// whole duration; without a backend the backend part counts as 0 or "" and
// the setters do nothing.
#include "engine/engine.h"

namespace quavora {

double Engine::outputLatencyMs() {
    std::lock_guard<std::mutex> lock(deviceMutex);
    const double device = backend ? backend->outputLatencyMs() : 0.0;
    return device + outputDelayMs.load(std::memory_order_acquire);
}

double Engine::inputLatencyMs() {
    std::lock_guard<std::mutex> lock(deviceMutex);
    return backend ? backend->inputLatencyMs() : 0.0;
}

void Engine::setOutputDevice(const std::string& uid) {
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (backend) backend->setOutputDevice(uid);
}

void Engine::setInputDevice(const std::string& uid) {
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (backend) backend->setInputDevice(uid);
}

std::string Engine::activeOutputDevice() {
    std::lock_guard<std::mutex> lock(deviceMutex);
    return backend ? backend->activeOutputDevice() : std::string();
}

std::string Engine::activeInputDevice() {
    std::lock_guard<std::mutex> lock(deviceMutex);
    return backend ? backend->activeInputDevice() : std::string();
}

}  // namespace quavora
