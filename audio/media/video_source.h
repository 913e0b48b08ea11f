// The platform's side of the video frame reader: a decoder of one video file
// that restarts at a time and hands out its pictures one by one, composed to
// the 640 x 360 picture (upright, covering, centred).
#pragma once

#include <cstdint>
#include <memory>

namespace quavora {

class VideoSource {
public:
    virtual ~VideoSource() = default;

    // The file's duration in seconds (0 when it gives none).
    virtual double duration() const = 0;
    // Restarts reading at `seconds`: the next picture taken is the first one
    // at or after seconds - 0.02 (or the last one, when the file ends before).
    // Drops the current picture. False leaves the source not reading.
    virtual bool start(double seconds) = 0;
    // Takes the next picture as the current one: 1 with its presentation
    // time, 0 when no more will come, -1 when this call gave up on a damaged
    // stretch of the file (a later call goes on).
    virtual int next(double& seconds) = 0;
    // Composes the current picture into 921600 bytes; false without one or
    // when it cannot be converted.
    virtual bool compose(uint8_t* picture) = 0;
};

// Opens the file's first video track; null without one, or when no decoder
// or composition can be made for it.
std::unique_ptr<VideoSource> openVideoSource(const char* path);

}  // namespace quavora
