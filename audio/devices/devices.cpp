// The devices component: each application-thread method holds the device
// lock for its whole duration; without a backend the backend part counts as
// 0 or "" and the setters do nothing.
#include "devices/devices.h"

#include "capture/capture.h"
#include "devices/backend.h"
#include "engine/transport/transport.h"

namespace quavora {

Devices::Devices(const DevicePeers& peers) : peers_(peers), backend_(makeBackend(peers)) {}

Devices::~Devices() = default;

bool Devices::startOutput() {
    std::lock_guard<std::mutex> lock(mutex_);
    return backend_ ? backend_->startOutput() : false;
}

// Input is stopped before output; capture is marked inactive even without a backend, so it never
// reads as running afterwards.
void Devices::stopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (backend_) {
        backend_->stopInput();
        backend_->stopOutput();
    }
    peers_.capture.setActive(false);
}

bool Devices::startMicrophone() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Already active: returns at once, without preparing capture again or asking the backend.
    if (peers_.capture.active()) return true;
    // Capture is made ready before the device starts, so the first input buffer finds it prepared;
    // when startInput fails it stays inactive.
    peers_.capture.prepareStart();
    if (!backend_ || !backend_->startInput()) return false;
    peers_.capture.setActive(true);
    return true;
}

void Devices::stopMicrophone() {
    std::lock_guard<std::mutex> lock(mutex_);
    // stopping and stopped run around stopInput even when the microphone was off, so capture hears
    // of both steps in order.
    peers_.capture.stopping();
    if (backend_) backend_->stopInput();
    peers_.capture.stopped();
}

double Devices::outputLatencyMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    const double device = backend_ ? backend_->outputLatencyMs() : 0.0;
    // The transport's delay counts without a backend too: with a 12 ms backend latency and a 3 ms
    // delay the answer is 15 ms, without a backend 3 ms.
    return device + peers_.transport.outputDelayMs();
}

double Devices::inputLatencyMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return backend_ ? backend_->inputLatencyMs() : 0.0;
}

void Devices::setOutputDevice(const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (backend_) backend_->setOutputDevice(uid);
}

void Devices::setInputDevice(const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (backend_) backend_->setInputDevice(uid);
}

std::string Devices::activeOutputDevice() {
    std::lock_guard<std::mutex> lock(mutex_);
    return backend_ ? backend_->activeOutputDevice() : std::string();
}

std::string Devices::activeInputDevice() {
    std::lock_guard<std::mutex> lock(mutex_);
    return backend_ ? backend_->activeInputDevice() : std::string();
}

AudioStats Devices::audioStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return backend_ ? backend_->stats() : AudioStats{};
}

void Devices::useBackend(std::unique_ptr<Backend> backend) {
    std::unique_ptr<Backend> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The devices stop while the lock is held, so no other locked call reaches them between
        // the stop and the swap.
        if (backend_) {
            backend_->stopInput();
            backend_->stopOutput();
        }
        // old takes the previous backend; it is destroyed when the function returns, after the
        // lock_guard's scope has ended.
        old = std::move(backend_);
        backend_ = std::move(backend);
    }
    // The old backend, its devices stopped, is freed outside the lock.
}

void Devices::revive() {
    // try_lock: the caller never waits, and a busy lock means nothing is revived this time.
    if (mutex_.try_lock()) {
        if (backend_) backend_->revive();
        mutex_.unlock();
    }
}

// On false ms is left as it was; unlike outputLatencyMs, the transport's output delay is not
// added.
bool Devices::tryOutputLatencyMs(double& ms) {
    if (!mutex_.try_lock()) return false;
    ms = backend_ ? backend_->outputLatencyMs() : 0.0;
    mutex_.unlock();
    return true;
}

}  // namespace quavora
