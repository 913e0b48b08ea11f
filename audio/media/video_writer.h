// Video writer: a performance exported as an MPEG-4 file with H.264 pictures
// that the caller renders frame by frame and a stereo AAC soundtrack that the
// caller hands over whole. The writer cuts the soundtrack into the sound
// track a little ahead of the pictures, so that the two advance together, and
// holds the caller back until the encoder takes the next picture.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/movie_sink.h"

namespace quavora {

class VideoWriter {
public:
    // Null without a path or with a size, frame rate or sample rate of 0 or
    // less; null too when the file cannot be started. The movie replaces a
    // file at the path only when close(true) completes it: until then, and
    // after any failure, that file stays as it was.
    static std::unique_ptr<VideoWriter> open(const char* path, int width, int height, int fps, int sampleRate);
    // The settings of the movie a writer of these numbers makes.
    static MovieSettings settings(int width, int height, int fps, int sampleRate);

    VideoWriter(std::unique_ptr<MovieSink> sink, int width, int height, int fps, int sampleRate);

    // Holds the first `count` interleaved stereo samples (an odd last one is
    // dropped) as the whole soundtrack, replacing what was held.
    bool setSound(const float* samples, int count);
    // Appends one BGRA picture of width x height at frameIndex / fps seconds,
    // after feeding the sound up to 100 ms past this frame's end.
    bool frame(const void* pixels, long long length, int frameIndex);
    // With finish: appends the rest of the sound and completes the file (true
    // when it is complete). Without: cancels the writing. Either way the
    // writer is done with the file.
    bool close(bool finish);

    long long soundSent() const { return soundSent_; }
    bool soundFinished() const { return soundFinished_; }

    // Attempts of the readiness wait before it gives up (1 ms apart).
    static constexpr int kReadyAttempts = 10000;
    static constexpr int kMostSoundFramesPerBuffer = 4096;

private:
    enum class Input { video, sound };
    bool ready(Input input, int64_t target);
    void report(const char* message) const;
    long long available() const { return static_cast<long long>(sound_.size() / 2); }

    std::unique_ptr<MovieSink> sink_;
    int width_;
    int height_;
    int fps_;
    int sampleRate_;
    std::vector<float> sound_;  // interleaved stereo, an even number of samples
    long long soundSent_ = 0;
    bool soundFinished_ = false;
};

}  // namespace quavora
