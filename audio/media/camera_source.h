// The platform's side of the camera: the default camera, its permission, and
// a capture that delivers full-size BGRA frames, mirrored like a looking
// glass, with their capture times on the host clock (HostClock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quavora {

// One camera picture. The capture reuses a frame once `busy` is false again.
struct CameraFrame {
    std::vector<uint8_t> pixels;  // BGRA, bytesPerRow bytes a row
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    int64_t nanos = 0;  // when it was captured (host clock nanoseconds)
    std::atomic<bool> busy{false};
};

class CameraSource {
public:
    using Deliver = std::function<void(const std::shared_ptr<CameraFrame>&)>;
    virtual ~CameraSource() = default;
    // Starts capturing on a thread of its own; each frame goes to `deliver`
    // marked busy. A frame that finds no free buffer is dropped (late frames
    // are discarded, not queued). False when the capture cannot start.
    virtual bool start(Deliver deliver) = 0;
    // Stops capturing; nothing is delivered after it returns.
    virtual void stop() = 0;
};

// A default camera exists.
bool cameraPresent();
// The permission to use it: 0 not determined, 1 restricted, 2 denied, 3 authorized.
int cameraAccess();
// Opens the default camera, preferring 1280 x 720; null when there is none or
// it cannot be opened.
std::unique_ptr<CameraSource> openCamera();

}  // namespace quavora
