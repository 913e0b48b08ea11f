// The engine's device methods: each holds the engine's device mutex for its
// whole duration; without a backend the backend part counts as 0 or "" and
// the setters do nothing.
#include "devices/backend.h"
#include "engine/engine.h"

namespace quavora {

// Backend latency plus the transport's output delay; without a backend the delay alone counts, for
// example 0 + 5 = 5 ms.
double Engine::outputLatencyMs() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    const double device = backend_ ? backend_->outputLatencyMs() : 0.0;
    return device + transport_.outputDelayMs();
}

double Engine::inputLatencyMs() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return backend_ ? backend_->inputLatencyMs() : 0.0;
}

void Engine::setOutputDevice(const std::string& uid) {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    // The choice goes straight to the backend; with none it is dropped, not kept for a backend put
    // in later.
    if (backend_) backend_->setOutputDevice(uid);
}

void Engine::setInputDevice(const std::string& uid) {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    if (backend_) backend_->setInputDevice(uid);
}

AudioStats Engine::audioStats() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    // A default-constructed AudioStats when there is no backend.
    return backend_ ? backend_->stats() : AudioStats{};
}

std::string Engine::activeOutputDevice() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return backend_ ? backend_->activeOutputDevice() : std::string();
}

std::string Engine::activeInputDevice() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return backend_ ? backend_->activeInputDevice() : std::string();
}

}  // namespace quavora

namespace quavora {

void Engine::useBackend(std::unique_ptr<Backend> backend) {
    std::unique_ptr<Backend> old;
    {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        // Devices stop under the mutex so no other locked call reaches them after the swap; old is
        // destroyed on return, after the lock is released, so its destructor runs without
        // deviceMutex_ held.
        if (backend_) {
            backend_->stopInput();
            backend_->stopOutput();
        }
        old = std::move(backend_);
        backend_ = std::move(backend);
    }
}

}  // namespace quavora
