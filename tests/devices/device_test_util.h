// Helpers shared by the device tests.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"

namespace qxtest {

// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The input side as the microphone start drives it: under the device mutex.
inline bool startInput(quavora::Engine& e) {
    std::lock_guard<std::mutex> lock(e.deviceMutex);
    return e.backend && e.backend->startInput();
}

inline void stopInput(quavora::Engine& e) {
    std::lock_guard<std::mutex> lock(e.deviceMutex);
    if (e.backend) e.backend->stopInput();
}

inline void revive(quavora::Engine& e) {
    std::lock_guard<std::mutex> lock(e.deviceMutex);
    if (e.backend) e.backend->revive();
}

// The text a plain text function answers, through a buffer that fits.
template <typename Call>
std::string plainText(Call call) {
    const int length = call(nullptr, 0);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    call(text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace qxtest
