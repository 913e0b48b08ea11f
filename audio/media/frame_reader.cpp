/*
 * Serves pictures of a video source at requested times. read maps a time to the source's position,
 * decoding forward at most kMostPicturesPerRead pictures a call, and restarts the source when the
 * request goes backwards or jumps far ahead. restart clears the current picture and counts
 * restarts; the first start made by open is not counted. After the source ends, read keeps
 * composing the last picture taken.
 */
#include "media/frame_reader.h"

#include <algorithm>
#include <cmath>

#include "media/picture.h"

namespace quavora {

std::unique_ptr<FrameReader> FrameReader::open(const char* path) {
    if (path == nullptr) return nullptr;
    std::unique_ptr<VideoSource> source = openVideoSource(path);
    if (source == nullptr) return nullptr;
    auto reader = std::make_unique<FrameReader>(std::move(source));
    if (!reader->restart(0)) return nullptr;
    reader->restarts_ = 0;
    return reader;
}

FrameReader::FrameReader(std::unique_ptr<VideoSource> source)
    : source_(std::move(source)), duration_(source_->duration()), picture_(kPictureBytes) {}

bool FrameReader::restart(double seconds) {
    ++restarts_;
    hasCurrent_ = false;
    currentTime_ = -1.0;
    ended_ = false;
    // A zero duration or a time at or past the end leaves the reader ended, so read returns null
    // until a later restart succeeds.
    if (!(duration_ > 0 && seconds < duration_) || !source_->start(seconds)) {
        // Not reading: nothing is taken until a restart succeeds.
        ended_ = true;
        return false;
    }
    return true;
}

const uint8_t* FrameReader::read(double seconds) {
    if (!(seconds >= 0)) return nullptr;
    // Clamped to one composed frame period before the end, so a request past the end shows the
    // last picture instead of failing a restart.
    const double t = std::min(seconds, std::max(duration_ - kComposedFramePeriod, 0.0));
    // Example: after a request at 5.0 s, 4.9 s or 7.0 s restarts the source, while 6.0 s decodes
    // forward.
    if (requested_ >= 0 && !(t >= requested_ - 0.03 && t <= requested_ + 1.5)) {
        if (!restart(t)) return nullptr;
    }
    requested_ = t;
    if (!ended_) {
        // The cap bounds the work of one call, so a far request may get an earlier picture and
        // catch up over later calls.
        for (int taken = 0; currentTime_ < t - 0.02 && taken < kMostPicturesPerRead; ++taken) {
            double time = 0;
            const int r = source_->next(time);
            if (r == 0) {
                ended_ = true;
                break;
            }
            // A negative answer stops only this call; the reader is not ended and the next read
            // tries again.
            if (r < 0) break;
            hasCurrent_ = true;
            currentTime_ = time;
            ++taken_;
        }
    }
    if (!hasCurrent_ || !source_->compose(picture_.data())) return nullptr;
    return picture_.data();
}

}  // namespace quavora
