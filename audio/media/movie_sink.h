// The platform's media writer as the video writer and the camera recording
// use it: one movie file with an H.264 picture track and, optionally, a stereo
// AAC sound track, with a status and inputs that say whether they take more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quavora {

struct MovieSettings {
    bool quickTime = false;  // a QuickTime movie (.mov) instead of MPEG-4
    int width = 0;           // picture size in pixels
    int height = 0;
    int framesPerSecond = 0;  // expected picture rate
    int timeScale = 0;        // picture times are counted in 1 / timeScale seconds
    int32_t bitRate = 0;      // average picture bit rate
    int keyFrameInterval = 0;  // a key frame at least every this many pictures
    bool highProfile = false;  // H.264 High profile
    bool realTime = false;     // pictures arrive live: encode fast, hold nothing back
    int sampleRate = 0;        // sound rate in Hz; 0: no sound track
    int soundBitRate = 0;
};

class MovieSink {
public:
    // 0 not writing yet, 1 writing, 2 completed, 3 failed, 4 cancelled.
    enum Status { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };
    enum class Append { appended, noBuffer, refused };

    virtual ~MovieSink() = default;

    virtual Status status() const = 0;
    // What made the writing fail; empty when nothing did.
    virtual std::string error() const = 0;
    virtual bool pictureReady() const = 0;
    virtual bool soundReady() const = 0;

    // One BGRA picture of the settings' size (rows of bytesPerRow bytes) at
    // `time` / timeScale seconds from the start of the movie.
    virtual Append appendPicture(const uint8_t* pixels, int bytesPerRow, int64_t time) = 0;
    // Interleaved stereo float sound frames following those appended before.
    virtual bool appendSound(const float* frames, int count) = 0;
    // No more pictures / sound will come.
    virtual void finishPictures() = 0;
    virtual void finishSound() = 0;
    // Completes the file and puts it at the sink's path; true when its status
    // is then completed.
    virtual bool finish() = 0;
    // Stops writing and removes what was written. A sink destroyed before it
    // completed does the same.
    virtual void cancel() = 0;
};

// A sink writing a movie for `path`, started (status writing); null when the
// file, the encoders or the container cannot be set up with these settings.
// Nothing appears at `path` until finish() completes the movie; a file there
// stays as it was until then, and for good when the movie fails.
std::unique_ptr<MovieSink> openMovieSink(const char* path, const MovieSettings& settings);

}  // namespace quavora
