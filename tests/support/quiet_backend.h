// A device backend for tests and benches that does nothing by itself: the
// output starts (no thread calls the engine unless a subclass adds one), the
// input starts when the constructor says so, latencies are 0 and both
// devices carry one name. Subclasses override only what they change.
#pragma once

#include <string>
#include <utility>

#include "devices/backend.h"

namespace qxtest {

class QuietBackend : public quavora::Backend {
public:
    explicit QuietBackend(bool inputStarts = false, std::string device = {})
        : inputStarts_(inputStarts), device_(std::move(device)) {}

    bool startOutput() override { return true; }
    void stopOutput() override {}
    bool startInput() override { return inputStarts_; }
    void stopInput() override {}
    double outputLatencyMs() override { return 0.0; }
    double inputLatencyMs() override { return 0.0; }
    void setOutputDevice(const std::string&) override {}
    void setInputDevice(const std::string&) override {}
    std::string activeOutputDevice() override { return device_; }
    std::string activeInputDevice() override { return device_; }
    void revive() override {}

protected:
    bool inputStarts() const { return inputStarts_; }

private:
    bool inputStarts_;
    std::string device_;
};

}  // namespace qxtest
