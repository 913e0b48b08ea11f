// A device backend whose input start succeeds or fails on request, for tests
// that drive Engine::captured themselves.
#pragma once

#include <atomic>
#include <string>

#include "devices/backend.h"
#include "support/quiet_backend.h"

namespace qxtest {

class FakeBackend final : public qxtest::QuietBackend {
public:
    explicit FakeBackend(bool inputStarts = true) : inputStarts_(inputStarts) {}
    bool startInput() override {
        ++inputStarts;
        inputRunning = inputStarts_;
        return inputStarts_;
    }
    void stopInput() override {
        ++inputStops;
        inputRunning = false;
    }

    std::atomic<int> inputStarts{0};
    std::atomic<int> inputStops{0};
    std::atomic<bool> inputRunning{false};

private:
    bool inputStarts_;
};

}  // namespace qxtest
