// Camera capture: runs the default camera, keeps a 640 x 360 preview picture
// that the application polls, and records the camera's full-size frames to a
// QuickTime movie with H.264 pictures (no sound). For the latest recorded frame
// it keeps where it lies in the movie and when it was captured on the host
// clock, so the movie can be placed on the song's timeline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/camera_source.h"
#include "media/movie_sink.h"
#include "media/serial_queue.h"

namespace quavora {

class Camera : public std::enable_shared_from_this<Camera> {
public:
    // Opens the movie of a recording; the platform's movie writer unless
    // another is given.
    using SinkOpener = std::function<std::unique_ptr<MovieSink>(const char* path, const MovieSettings& settings)>;
    // Opens the default camera and starts its session without waiting for
    // it; null when there is no camera or it cannot be opened.
    static std::shared_ptr<Camera> open(bool previews, SinkOpener openSink = nullptr);
    Camera(std::unique_ptr<CameraSource> source, bool previews, SinkOpener openSink = nullptr);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // The session has started.
    bool running() const;
    // The number of preview pictures made so far (0: none yet); when it is
    // not 0 and not `last`, the picture is copied to `destination` (921600
    // bytes) and `copied` set.
    int64_t frame(uint8_t* destination, int64_t last, bool* copied = nullptr) const;
    // Arms a recording into `path`: it starts with the next frame, and its
    // movie replaces a file at `path` only once stop completes it. A recording
    // in progress is finished first, into its own file.
    bool start(const char* path);
    // Holds (frames are not recorded) or resumes the recording.
    void hold(bool held);
    // Seconds of the latest recorded frame in the movie, and when it was
    // captured (host clock nanoseconds); false before the first recorded frame.
    bool latest(double* time, int64_t* nanos) const;
    // Ends the recording and waits until its movie is finished; true when the
    // movie was completed and put in place.
    bool stop();
    // Stops the camera (a recording in progress is cancelled) without waiting.
    void close();

    // Picture times in the movie are counted in 1 / kMovieTimeScale seconds.
    static constexpr int kMovieTimeScale = 90000;

private:
    void captureOutput(const CameraFrame& frame);
    void write(const CameraFrame& frame, int64_t t);
    static int64_t clockNow();
    static MovieSettings recordingSettings(int width, int height);

    std::unique_ptr<CameraSource> source_;
    const SinkOpener openSink_;
    std::unique_ptr<SerialQueue> sessionQueue_;
    std::unique_ptr<SerialQueue> frameQueue_;
    const bool previews_;

    mutable std::mutex lock_;  // guards the fields up to latestNanos_
    std::vector<uint8_t> frame_;
    int64_t frameNo_ = 0;
    bool running_ = false;
    double latestTime_ = -1.0;
    int64_t latestNanos_ = 0;

    // Only on frameQueue_:
    int state_ = 0;  // 0 idle, 1 armed, 2 recording
    bool held_ = false;
    std::string url_;
    std::unique_ptr<MovieSink> writer_;
    int64_t first_ = 0;  // capture time of the first recorded frame
};

}  // namespace quavora
