/*
 * Opens a movie sink with settings derived from the frame size and rates, then takes pictures one
 * at a time while feeding a held stereo soundtrack into the sink a little ahead of them. ready()
 * is the pump shared by frame() and close(). It appends sound up to a target, finishes the sound
 * track once all held sound is sent, and polls the sink, sleeping 1 ms between tries. soundSent_
 * and soundFinished_ carry that progress across calls. close() comes last and either cancels the
 * movie or drains the rest of the sound and completes it.
 */
#include "media/video_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace quavora {

MovieSettings VideoWriter::settings(int width, int height, int fps, int sampleRate) {
    MovieSettings s;
    s.width = width;
    s.height = height;
    s.framesPerSecond = fps;
    s.timeScale = fps;
    // width x height x fps / 6 in unsigned 32-bit arithmetic: 1280 x 720 at 30 fps
    // gives 4,608,000 bit/s.
    s.bitRate = static_cast<int32_t>(static_cast<uint32_t>(width) * static_cast<uint32_t>(height) *
                                     static_cast<uint32_t>(fps) / 6u);
    // A key frame every two seconds: 30 fps gives 60, and the 64-bit product is clamped to the int
    // range.
    s.keyFrameInterval = static_cast<int>(std::min<long long>(2LL * fps, 0x7fffffff));
    s.highProfile = true;
    s.sampleRate = sampleRate;
    s.soundBitRate = 192000;
    return s;
}

std::unique_ptr<VideoWriter> VideoWriter::open(const char* path, int width, int height, int fps, int sampleRate) {
    // Invalid arguments are rejected before any sink is created, so nothing is touched on disk.
    if (path == nullptr || width <= 0 || height <= 0 || fps <= 0 || sampleRate <= 0) return nullptr;
    std::unique_ptr<MovieSink> sink = openMovieSink(path, settings(width, height, fps, sampleRate));
    if (sink == nullptr) return nullptr;
    return std::make_unique<VideoWriter>(std::move(sink), width, height, fps, sampleRate);
}

VideoWriter::VideoWriter(std::unique_ptr<MovieSink> sink, int width, int height, int fps, int sampleRate)
    : sink_(std::move(sink)), width_(width), height_(height), fps_(fps), sampleRate_(sampleRate) {}

bool VideoWriter::setSound(const float* samples, int count) {
    if (samples == nullptr || count < 0) return false;
    // Clearing bit 0 keeps whole stereo frames: a count of 7 stores 6 samples, that is 3 frames.
    sound_.assign(samples, samples + (count & ~1));
    return true;
}

bool VideoWriter::frame(const void* pixels, long long length, int frameIndex) {
    // Four bytes per pixel, computed in long long so large sizes cannot overflow int; 1280 x 720
    // needs at least 3,686,400 bytes.
    if (pixels == nullptr || length < static_cast<long long>(width_) * height_ * 4) return false;
    // The sample frame at this picture's end, plus a tenth of a second: at 48000 Hz and 30 fps,
    // frame 0 gives 1600 + 4800 = 6400.
    const int64_t target = static_cast<int64_t>(sampleRate_) * (static_cast<int64_t>(frameIndex) + 1) / fps_ + sampleRate_ / 10;
    if (!ready(Input::video, target)) {
        std::fprintf(stderr, "Quavora video writer: at frame %d\n", frameIndex);
        return false;
    }
    // The row stride is width * 4 bytes, so rows must be tightly packed.
    switch (sink_->appendPicture(static_cast<const uint8_t*>(pixels), width_ * 4, frameIndex)) {
    case MovieSink::Append::appended: return true;
    case MovieSink::Append::noBuffer: report("no pixel buffer"); return false;
    // A refused picture falls out of the switch to the report below.
    case MovieSink::Append::refused: break;
    }
    report("frame not appended");
    return false;
}

// Feeds sound up to `target` frames and waits until `input` takes more.
bool VideoWriter::ready(Input input, int64_t target) {
    // At most kReadyAttempts passes about 1 ms apart, so the wait gives up after roughly ten
    // seconds.
    for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
        // Once the sink has left the writing state, no further waiting helps; this goes straight
        // to the failure report.
        if (sink_->status() != MovieSink::writing) break;
        // After the sound track is finished, there is nothing more to wait for on the sound side.
        if (input == Input::sound && soundFinished_) return true;
        // The target never reaches past the held soundtrack.
        const long long limit = std::min<long long>(target, available());
        while (soundSent_ < limit && sink_->soundReady()) {
            // Chunks hold at most 4096 frames: sending up to 6400 from 0 gives 4096, then 2304.
            const int n = static_cast<int>(std::min<long long>(limit - soundSent_, kMostSoundFramesPerBuffer));
            // Offsets count stereo frames, so the sample index is twice soundSent_.
            if (!sink_->appendSound(sound_.data() + 2 * soundSent_, n)) {
                report("sound not appended");
                return false;
            }
            soundSent_ += n;
        }
        // The sound track is closed as soon as the whole soundtrack is sent; with no sound held,
        // close() does it instead.
        if (!soundFinished_ && available() > 0 && soundSent_ >= available()) {
            sink_->finishSound();
            soundFinished_ = true;
        }
        if (input == Input::video ? sink_->pictureReady() : sink_->soundReady()) return true;
        // The encoder may be waiting for sound before it takes the next picture.
        if (input == Input::video && soundSent_ < available()) target = std::max<int64_t>(target, soundSent_ + sampleRate_ / 4);
        // The target rises to a quarter second past what was sent, which is 12000 more frames at
        // 48000 Hz.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    report(input == Input::video ? "video input not ready" : "audio input not ready");
    std::fprintf(stderr, "Quavora video writer: sound %lld of %lld frames, audio ready %d, video ready %d\n", soundSent_,
                 available(), sink_->soundReady() ? 1 : 0, sink_->pictureReady() ? 1 : 0);
    return false;
}

void VideoWriter::report(const char* message) const {
    // The sink's error text is appended after a colon, and only when it is not empty.
    const std::string error = sink_->error();
    std::fprintf(stderr, "Quavora video writer: %s (status %ld)%s%s\n", message, static_cast<long>(sink_->status()),
                 error.empty() ? "" : ": ", error.c_str());
}

bool VideoWriter::close(bool finish) {
    // Cancelling returns false even when asked to finish, if the sink is no longer writing.
    if (!finish || sink_->status() != MovieSink::writing) {
        sink_->cancel();
        return false;
    }
    // Pictures are closed first, so the remaining sound can be drained without waiting on the
    // video input.
    sink_->finishPictures();
    // Each pass sends up to the whole soundtrack; the loop ends when everything is sent or a wait
    // fails.
    while (sink_->status() == MovieSink::writing && soundSent_ < available()) {
        if (!ready(Input::sound, available())) break;
    }
    // Guarantees the sound track is finished even with no soundtrack or after a failed drain,
    // before finish().
    if (!soundFinished_) {
        sink_->finishSound();
        soundFinished_ = true;
    }
    return sink_->finish();
}

}  // namespace quavora
