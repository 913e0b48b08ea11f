// Device backend on miniaudio: one context, at most one output and one input device.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/engine.h"
#include "miniaudio.h"

namespace quavora {
namespace {

// QUAVORA_NULL_AUDIO switches to miniaudio's null backend only when it is exactly "1".
bool nullAudioRequested() {
    const char* v = std::getenv("QUAVORA_NULL_AUDIO");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

class MiniaudioBackend final : public Backend {
public:
    explicit MiniaudioBackend(Engine& e) : engine(e) {}

    ~MiniaudioBackend() override {
        {
            std::lock_guard<std::mutex> lock(backendMutex);
            if (inputRunning) {
                ma_device_uninit(&inputDevice);
                inputRunning = false;
            }
        }
        stopOutput();
        if (contextReady) ma_context_uninit(&context);
    }

    bool startOutput() override {
        std::lock_guard<std::mutex> lock(backendMutex);
        if (outputRunning) return true;
        if (!ensureContext()) return false;
        ma_device_config config = ma_device_config_init(ma_device_type_playback);
        config.sampleRate = static_cast<ma_uint32>(engine.sampleRate);
        config.periodSizeInMilliseconds = 10;
        config.performanceProfile = ma_performance_profile_low_latency;
        config.resampling.linear.lpfOrder = 8;
        config.playback.format = ma_format_f32;
        config.playback.channels = 2;
        config.dataCallback = &MiniaudioBackend::onOutput;
        config.pUserData = this;
        if (ma_device_init(&context, &config, &outputDevice) != MA_SUCCESS) return false;
        if (ma_device_start(&outputDevice) != MA_SUCCESS) {
            ma_device_uninit(&outputDevice);
            return false;
        }
        outputRunning = true;
        return true;
    }

    void stopOutput() override {
        std::lock_guard<std::mutex> lock(backendMutex);
        if (!outputRunning) return;
        ma_device_uninit(&outputDevice);
        outputRunning = false;
    }

    bool startInput() override { return false; }

    void stopInput() override {
        std::lock_guard<std::mutex> lock(backendMutex);
        if (!inputRunning) return;
        ma_device_uninit(&inputDevice);
        inputRunning = false;
    }

    double outputLatencyMs() override { return outputRunning ? bufferLatencyMs(outputDevice.playback) : 0.0; }
    double inputLatencyMs() override { return inputRunning ? bufferLatencyMs(inputDevice.capture) : 0.0; }
    void setOutputDevice(const std::string&) override {}
    void setInputDevice(const std::string&) override {}
    std::string activeOutputDevice() override { return {}; }
    std::string activeInputDevice() override { return {}; }
    void revive() override {}

private:
    bool ensureContext() {
        if (contextReady) return true;
        ma_context_config cfg = ma_context_config_init();
        ma_backend nullBackend = ma_backend_null;
        const bool useNull = nullAudioRequested();
        contextReady = ma_context_init(useNull ? &nullBackend : nullptr, useNull ? 1 : 0, &cfg, &context) == MA_SUCCESS;
        return contextReady;
    }

    template <typename Side>
    static double bufferLatencyMs(const Side& side) {
        if (side.internalSampleRate == 0) return 0.0;
        const double periods = side.internalPeriods > 0 ? side.internalPeriods : 1;
        return side.internalPeriodSizeInFrames * 1000.0 * periods / side.internalSampleRate;
    }

    static void onOutput(ma_device* device, void* output, const void*, ma_uint32 frames) {
        auto* self = static_cast<MiniaudioBackend*>(device->pUserData);
        Engine& e = self->engine;
        const int64_t now = Engine::nowNanos();
        const auto latencyNs = static_cast<int64_t>(self->bufferLatencyMs(device->playback) * 1000000.0);
        const auto delayNs = static_cast<int64_t>(e.outputDelay() * 1000000.0);
        e.outputStampNanos.store(now + latencyNs + delayNs, std::memory_order_release);
        e.outputStampFrame.store(e.publishedOutputFrames.load(std::memory_order_acquire), std::memory_order_release);
        e.render(static_cast<float*>(output), static_cast<int>(frames));
    }

    Engine& engine;
    std::mutex backendMutex;
    ma_context context{};
    ma_device outputDevice{};
    ma_device inputDevice{};
    bool contextReady = false;
    bool outputRunning = false;
    bool inputRunning = false;
};

}  // namespace

std::unique_ptr<Backend> makeBackend(Engine& engine) {
    return std::make_unique<MiniaudioBackend>(engine);
}

}  // namespace quavora
