// A device backend whose input start succeeds or fails on request, for tests
// that drive Engine::captured themselves.
#pragma once

#include <atomic>
#include <string>

#include "devices/backend.h"

namespace qxtest {

class FakeBackend final : public quavora::Backend {
public:
    explicit FakeBackend(bool inputStarts = true) : inputStarts_(inputStarts) {}
    bool startOutput() override { return true; }
    void stopOutput() override {}
    bool startInput() override {
        ++inputStarts;
        inputRunning = inputStarts_;
        return inputStarts_;
    }
    void stopInput() override {
        ++inputStops;
        inputRunning = false;
    }
    double outputLatencyMs() override { return 0.0; }
    double inputLatencyMs() override { return 0.0; }
    void setOutputDevice(const std::string&) override {}
    void setInputDevice(const std::string&) override {}
    std::string activeOutputDevice() override { return {}; }
    std::string activeInputDevice() override { return {}; }
    void revive() override {}

    std::atomic<int> inputStarts{0};
    std::atomic<int> inputStops{0};
    std::atomic<bool> inputRunning{false};

private:
    bool inputStarts_;
};

}  // namespace qxtest
