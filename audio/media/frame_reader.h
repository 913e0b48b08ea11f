// Video frame reader: pictures of a video file at given times, 640 x 360 BGRA.
// Moving forward a little decodes on; a jump elsewhere restarts the decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/video_source.h"

namespace quavora {

class FrameReader {
public:
    // Null for a file without a video track, a track that cannot be decoded or
    // composed, or a duration of zero or less.
    static std::unique_ptr<FrameReader> open(const char* path);
    explicit FrameReader(std::unique_ptr<VideoSource> source);

    // The picture for `seconds`: the first one at or after seconds - 0.02
    // (clamped to the last frame period), decoding at most 90 pictures in this
    // call. Its 921600 bytes stay valid until the next call; null when there
    // is no picture (a negative or not-a-number time, a failed restart).
    const uint8_t* read(double seconds);

    int restarts() const { return restarts_; }
    long long picturesTaken() const { return taken_; }

    static constexpr double kComposedFramePeriod = 1.0 / 24;
    static constexpr int kMostPicturesPerRead = 90;

private:
    bool restart(double seconds);

    std::unique_ptr<VideoSource> source_;
    double duration_ = 0;
    bool hasCurrent_ = false;
    double currentTime_ = -1.0;
    double requested_ = -1.0;
    bool ended_ = false;
    int restarts_ = 0;
    long long taken_ = 0;
    std::vector<uint8_t> picture_;
};

}  // namespace quavora
