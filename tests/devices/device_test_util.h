// Helpers shared by the device tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

// Ends the process with a failure message when the scope is not left within
// `limit`: for steps that would otherwise hang the whole test run.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit) : thread_([this, what, limit] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "FAILED: %s did not finish within %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::_Exit(1);
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// The input side as the microphone start drives it: under the device mutex.
inline bool startInput(quavora::Engine& e) { return e.micStart(); }

inline void stopInput(quavora::Engine& e) { e.micStop(); }

inline void revive(quavora::Engine& e) { e.revive(); }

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
