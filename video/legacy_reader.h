// Legacy video frame reader: pictures of MPEG-4 Visual and Microsoft MPEG-4
// (v1, v2, v3) files through FFmpeg, the whole frame stretched to 640 x 360
// BGRA (921600 bytes, rows top to bottom). Reading forward a little decodes on;
// larger jumps seek.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwsContext;
}

namespace quavora::legacy {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kBytes = kWidth * kHeight * 4;

class LegacyVideo {
public:
    // Null unless the path is a local file whose best video stream is coded
    // in one of the four codecs and can be decoded.
    static std::unique_ptr<LegacyVideo> open(const char* path);
    ~LegacyVideo();
    LegacyVideo(const LegacyVideo&) = delete;
    LegacyVideo& operator=(const LegacyVideo&) = delete;

    // The picture for `seconds` (finite, >= 0): the first one at or after
    // seconds - 0.02, within the bounds of one read (90 pictures, 4096 packet
    // steps per picture). Valid until the next call; null when there is none.
    const uint8_t* read(double seconds);

    double duration() const { return duration_; }
    double framePeriod() const { return framePeriod_; }
    double currentTime() const { return currentTime_; }
    int seeks() const { return seeks_; }

    static constexpr int kMostPicturesPerRead = 90;
    static constexpr int kMostPacketSteps = 4096;

private:
    LegacyVideo();
    bool start(const char* path);
    bool seek(double t);
    // One more picture into picture_: false when none came (end, or the
    // packet steps ran out).
    bool fetch();

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVFrame* incoming_ = nullptr;
    SwsContext* scaler_ = nullptr;
    int stream_ = -1;
    double timeBase_ = 0;
    double startTime_ = 0;
    double duration_ = 0;
    double currentTime_ = -1.0;
    double requested_ = -1.0;
    double framePeriod_ = 0.04;
    bool draining_ = false;
    bool ended_ = false;
    int seeks_ = 0;
    std::vector<uint8_t> image_;
};

}  // namespace quavora::legacy
