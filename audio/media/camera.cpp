/*
 * Runs a camera source and turns its frames into a polled preview picture and an optional movie
 * recording. The capture thread hands each frame to the serial frame queue, where captureOutput
 * records it and crops the preview. The recording state (idle, armed, recording), the writer, the
 * hold flag and the path are touched only on that queue: start and stop reach them with sync
 * calls, hold and close with async ones. The preview, its counter, the running flag and the latest
 * recorded frame's times are shared with callers under lock_. A frame is released for reuse by
 * clearing its busy flag once the queue is done with it.
 */
#include "media/camera.h"

#include <algorithm>
#include <cstring>

#include "base/time_domains.h"
#include "media/picture.h"

namespace quavora {

std::shared_ptr<Camera> Camera::open(bool previews, SinkOpener openSink) {
    std::unique_ptr<CameraSource> source = openCamera();
    if (source == nullptr) return nullptr;
    auto camera = std::make_shared<Camera>(std::move(source), previews, std::move(openSink));
    // The session starts on its own queue, so open returns at once and running() stays false until
    // the source's start has answered.
    camera->sessionQueue_->async([camera] {
        // A weak pointer keeps the capture callback from holding the camera alive; once the camera
        // is gone each frame is released at once so the source can reuse its buffer.
        std::weak_ptr<Camera> weak = camera;
        const bool started = camera->source_->start([weak](const std::shared_ptr<CameraFrame>& frame) {
            std::shared_ptr<Camera> self = weak.lock();
            if (self == nullptr) {
                frame->busy.store(false, std::memory_order_release);
                return;
            }
            SerialQueue& queue = *self->frameQueue_;
            // The task holds a strong reference, so the camera lives until every frame already
            // queued has been handled.
            queue.async([self = std::move(self), frame] {
                self->captureOutput(*frame);
                // Cleared only after captureOutput, so the source never refills pixels that are
                // still being recorded or cropped.
                frame->busy.store(false, std::memory_order_release);
            });
        });
        std::lock_guard<std::mutex> lock(camera->lock_);
        camera->running_ = started;
    });
    return camera;
}

Camera::Camera(std::unique_ptr<CameraSource> source, bool previews, SinkOpener openSink)
    : source_(std::move(source)),
      openSink_(openSink != nullptr ? std::move(openSink) : SinkOpener(openMovieSink)),
      sessionQueue_(std::make_unique<SerialQueue>("quavora-camera")),
      frameQueue_(std::make_unique<SerialQueue>("quavora-frames")),
      previews_(previews),
      frame_(kPictureBytes, 0) {}

Camera::~Camera() {
    // The source is stopped first: once stop returns nothing more is delivered, so no frame can be
    // queued after the queues are released.
    source_->stop();
    frameQueue_.reset();
    sessionQueue_.reset();
}

int64_t Camera::clockNow() { return nanosOf(HostClock::now()); }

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

// Example: with frameNo_ at 6 and last 5 the picture is copied and 6 returned; with last 6 nothing
// is copied. Before the first preview n is 0, so nothing is copied.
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
    const std::string url = path;
    std::unique_ptr<MovieSink> running;
    // Synchronous, so the new path and the armed state take effect between two frames; a recording
    // in progress is taken out here to be finished below.
    frameQueue_->sync([&] {
        url_ = url;
        running = std::move(writer_);
        state_ = 1;
        held_ = false;
    });
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Cleared so that latest() answers false until the new recording's first frame is written.
        latestTime_ = -1.0;
        latestNanos_ = 0;
    }
    // A recording still running is finished into its own file, so that the
    // movie has its index and plays. Nothing is written to the new path until
    // its recording completes.
    if (running != nullptr) {
        running->finishPictures();
        running->finish();
    }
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
    double latestTime = -1.0;
    frameQueue_->sync([&] {
        // Only a recording that opened its movie has a writer; an armed recording that never saw a
        // frame returns false.
        if (state_ == 2) taken = std::move(writer_);
        state_ = 0;
        writer_.reset();
        // Read here, where no frame can be recording meanwhile.
        std::lock_guard<std::mutex> lock(lock_);
        latestTime = latestTime_;
    });
    if (taken == nullptr) return false;
    // The movie opened, but no picture was appended, so it is dropped instead of finished.
    if (latestTime < 0) {
        taken->cancel();
        return false;
    }
    // Finished on the caller's thread and waited for: the answer is what
    // became of the movie, and nothing happens to the file afterwards.
    taken->finishPictures();
    return taken->finish();
}

void Camera::close() {
    auto self = shared_from_this();
    // Neither step is waited for; the source is stopped on the session queue, after the start that
    // open put there.
    frameQueue_->async([self] {
        if (self->state_ == 2 && self->writer_ != nullptr) self->writer_->cancel();
        self->state_ = 0;
        self->writer_.reset();
    });
    sessionQueue_->async([self] { self->source_->stop(); });
}

// On frameQueue_, for every camera frame.
void Camera::captureOutput(const CameraFrame& frame) {
    // Held frames are skipped, but ticks still count from the first recorded frame, so a hold
    // leaves a gap in the movie's time.
    if ((state_ == 1 || state_ == 2) && !held_) write(frame, frame.nanos);
    if (!previews_ || frame.pixels.empty() || frame.width <= 0 || frame.height <= 0) return;
    std::lock_guard<std::mutex> lock(lock_);
    // Cropped under lock_, so frame() never copies a half-written picture.
    previewCrop(frame.pixels.data(), frame.width, frame.height, frame.bytesPerRow, frame_.data());
    ++frameNo_;
}

// On frameQueue_: records one frame captured at t.
void Camera::write(const CameraFrame& frame, int64_t t) {
    // The movie is opened on the first frame with pixels, at that frame's size.
    if (state_ == 1) {
        if (frame.pixels.empty()) return;  // stays armed
        writer_ = openSink_(url_.c_str(), recordingSettings(frame.width, frame.height));
        if (writer_ == nullptr) {
            state_ = 0;  // a recording that cannot start ends silently
            return;
        }
        state_ = 2;
        first_ = t;
    }
    // When the writer is not ready the frame is dropped, not queued.
    if (state_ != 2 || !writer_->pictureReady()) return;
    // kMovieTimeScale / 10000 is 9, so ticks = nanoseconds × 9 / 100000; one second (1e9 ns) gives
    // 90000 ticks.
    const int64_t ticks = (t - first_) * (kMovieTimeScale / 10000) / 100000;  // nanoseconds to 1/90000 s
    if (writer_->appendPicture(frame.pixels.data(), frame.bytesPerRow, ticks) != MovieSink::Append::appended) return;
    // The age is clamped at zero, so latestNanos_ is the capture time, but never later than now
    // when the stamp lies ahead of the clock.
    const double age = static_cast<double>(clockNow() - t) / 1e9;
    const int64_t now = clockNow();
    std::lock_guard<std::mutex> lock(lock_);
    // Seconds since the first recorded frame, the frame's place in the movie.
    latestTime_ = static_cast<double>(t - first_) / 1e9;
    latestNanos_ = now - static_cast<int64_t>(std::max(age, 0.0) * 1e9);
}

}  // namespace quavora
