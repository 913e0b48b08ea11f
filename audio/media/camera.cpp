#include "media/camera.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "engine/engine.h"
#include "files/file_layer.h"
#include "media/picture.h"

namespace quavora {

std::shared_ptr<Camera> Camera::open(bool previews) {
    std::unique_ptr<CameraSource> source = openCamera();
    if (source == nullptr) return nullptr;
    auto camera = std::make_shared<Camera>(std::move(source), previews);
    camera->sessionQueue_->async([camera] {
        std::weak_ptr<Camera> weak = camera;
        const bool started = camera->source_->start([weak](const std::shared_ptr<CameraFrame>& frame) {
            std::shared_ptr<Camera> self = weak.lock();
            if (self == nullptr) {
                frame->busy.store(false, std::memory_order_release);
                return;
            }
            SerialQueue& queue = *self->frameQueue_;
            queue.async([self = std::move(self), frame] {
                self->captureOutput(*frame);
                frame->busy.store(false, std::memory_order_release);
            });
        });
        std::lock_guard<std::mutex> lock(camera->lock_);
        camera->running_ = started;
    });
    return camera;
}

Camera::Camera(std::unique_ptr<CameraSource> source, bool previews)
    : source_(std::move(source)),
      sessionQueue_(std::make_unique<SerialQueue>("quavora-camera")),
      frameQueue_(std::make_unique<SerialQueue>("quavora-frames")),
      previews_(previews),
      frame_(kPictureBytes, 0) {}

Camera::~Camera() {
    source_->stop();
    frameQueue_.reset();
    sessionQueue_.reset();
}

int64_t Camera::clockNow() { return Engine::nowNanos(); }

MovieSettings Camera::recordingSettings(int width, int height) {
    MovieSettings s;
    s.quickTime = true;
    s.width = width;
    s.height = height;
    s.framesPerSecond = 30;
    s.timeScale = kMovieTimeScale;
    s.bitRate = 4000000;
    s.keyFrameInterval = 30;
    s.realTime = true;
    return s;
}

bool Camera::running() const {
    std::lock_guard<std::mutex> lock(lock_);
    return running_;
}

int64_t Camera::frame(uint8_t* destination, int64_t last, bool* copied) const {
    if (copied != nullptr) *copied = false;
    std::lock_guard<std::mutex> lock(lock_);
    const int64_t n = frameNo_;
    if (destination != nullptr && n > 0 && n != last) {
        std::memcpy(destination, frame_.data(), frame_.size());
        if (copied != nullptr) *copied = true;
    }
    return n;
}

bool Camera::start(const char* path) {
    if (path == nullptr) return false;
    removeFile(path);
    const std::string url = path;
    frameQueue_->sync([&] {
        url_ = url;
        writer_.reset();  // a recording still running is abandoned as it is
        state_ = 1;
        held_ = false;
    });
    std::lock_guard<std::mutex> lock(lock_);
    latestTime_ = -1.0;
    latestNanos_ = 0;
    return true;
}

void Camera::hold(bool held) {
    frameQueue_->async([self = shared_from_this(), held] { self->held_ = held; });
}

bool Camera::latest(double* time, int64_t* nanos) const {
    std::lock_guard<std::mutex> lock(lock_);
    if (latestTime_ < 0) return false;
    if (time != nullptr) *time = latestTime_;
    if (nanos != nullptr) *nanos = latestNanos_;
    return true;
}

bool Camera::stop() {
    std::unique_ptr<MovieSink> taken;
    frameQueue_->sync([&] {
        if (state_ == 2) taken = std::move(writer_);
        state_ = 0;
        writer_.reset();
    });
    double latestTime;
    {
        std::lock_guard<std::mutex> lock(lock_);
        latestTime = latestTime_;
    }
    if (taken == nullptr) return false;
    if (latestTime < 0) {
        taken->cancel();
        return false;
    }
    // Finishing runs on a thread of its own and is waited for at most five
    // seconds; a finish that takes longer still completes the file later.
    struct Finishing {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool completed = false;
    };
    auto finishing = std::make_shared<Finishing>();
    std::thread([finishing, sink = std::move(taken)]() mutable {
        sink->finishPictures();
        const bool completed = sink->finish();
        sink.reset();
        std::lock_guard<std::mutex> lock(finishing->mutex);
        finishing->finished = true;
        finishing->completed = completed;
        finishing->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(finishing->mutex);
    if (!finishing->done.wait_for(lock, std::chrono::seconds(kFinishSeconds), [&] { return finishing->finished; }))
        return false;
    return finishing->completed;
}

void Camera::close() {
    auto self = shared_from_this();
    frameQueue_->async([self] {
        if (self->state_ == 2 && self->writer_ != nullptr) self->writer_->cancel();
        self->state_ = 0;
        self->writer_.reset();
    });
    sessionQueue_->async([self] { self->source_->stop(); });
}

// On frameQueue_, for every camera frame.
void Camera::captureOutput(const CameraFrame& frame) {
    if ((state_ == 1 || state_ == 2) && !held_) write(frame, frame.nanos);
    if (!previews_ || frame.pixels.empty() || frame.width <= 0 || frame.height <= 0) return;
    std::lock_guard<std::mutex> lock(lock_);
    previewCrop(frame.pixels.data(), frame.width, frame.height, frame.bytesPerRow, frame_.data());
    ++frameNo_;
}

// On frameQueue_: records one frame captured at t.
void Camera::write(const CameraFrame& frame, int64_t t) {
    if (state_ == 1) {
        if (frame.pixels.empty()) return;  // stays armed
        writer_ = openMovieSink(url_.c_str(), recordingSettings(frame.width, frame.height));
        if (writer_ == nullptr) {
            state_ = 0;  // a recording that cannot start ends silently
            return;
        }
        state_ = 2;
        first_ = t;
    }
    if (state_ != 2 || !writer_->pictureReady()) return;
    const int64_t ticks = (t - first_) * (kMovieTimeScale / 10000) / 100000;  // nanoseconds to 1/90000 s
    if (writer_->appendPicture(frame.pixels.data(), frame.bytesPerRow, ticks) != MovieSink::Append::appended) return;
    const double age = static_cast<double>(clockNow() - t) / 1e9;
    const int64_t now = Engine::nowNanos();
    std::lock_guard<std::mutex> lock(lock_);
    latestTime_ = static_cast<double>(t - first_) / 1e9;
    latestNanos_ = now - static_cast<int64_t>(std::max(age, 0.0) * 1e9);
}

}  // namespace quavora
