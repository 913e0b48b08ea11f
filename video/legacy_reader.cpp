/*
 * Decodes the best video stream of a local file coded in one of four MPEG-4 codecs and hands back
 * pictures as 640 × 360 BGRA. open allocates the object and runs start, which sets up the demuxer,
 * decoder, packet and frames, then derives the time base, start time, duration and frame period.
 * read turns a requested time into either a seek or decoding forward. It calls fetch until the
 * decoded picture reaches the request, then scales that picture into image_. requested_,
 * currentTime_, draining_ and ended_ carry the position between calls, and seek resets them along
 * with the decoder.
 */
#include "legacy_reader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

namespace quavora::legacy {

namespace {

// The library logs nothing in normal operation: FFmpeg's own messages about
// damaged input stay off standard error.
void quietFfmpeg() {
    // The level is lowered only while it is still FFmpeg's default, so a level the host set is
    // kept. call_once makes the check run once per process.
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_QUIET);
    });
}

bool legacyCodec(AVCodecID id) {
    return id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_MSMPEG4V1 || id == AV_CODEC_ID_MSMPEG4V2 ||
           id == AV_CODEC_ID_MSMPEG4V3;
}

}  // namespace

LegacyVideo::LegacyVideo() : image_(kBytes, 0) {}

// Each FFmpeg free function accepts a member that was never allocated, so this also cleans up an
// object whose start failed partway.
LegacyVideo::~LegacyVideo() {
    sws_freeContext(scaler_);
    av_frame_free(&picture_);
    av_frame_free(&incoming_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
}

std::unique_ptr<LegacyVideo> LegacyVideo::open(const char* path) {
    if (path == nullptr) return nullptr;
    // start runs on a heap object, so on failure the unique_ptr releases whatever start had
    // allocated.
    std::unique_ptr<LegacyVideo> video(new LegacyVideo());
    if (!video->start(path)) return nullptr;
    return video;
}

bool LegacyVideo::start(const char* path) {
    quietFfmpeg();
    format_ = avformat_alloc_context();
    if (format_ == nullptr) return false;
    // Only local files may be opened; the "file:" prefix keeps a colon in a
    // file name from being read as a protocol.
    format_->protocol_whitelist = av_strdup("file");
    if (format_->protocol_whitelist == nullptr) return false;
    const std::string url = std::string("file:") + path;
    if (avformat_open_input(&format_, url.c_str(), nullptr, nullptr) < 0) return false;  // frees format_
    if (avformat_find_stream_info(format_, nullptr) < 0) return false;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) return false;
    AVStream* st = format_->streams[stream_];
    if (!legacyCodec(st->codecpar->codec_id)) return false;
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (decoder == nullptr || (codec_ = avcodec_alloc_context3(decoder)) == nullptr) return false;
    if (avcodec_parameters_to_context(codec_, st->codecpar) < 0) return false;
    codec_->thread_count = 2;
    // 67108864 is 8192 × 8192, matching the bound read places on each picture side.
    codec_->max_pixels = 67108864;
    if (avcodec_open2(codec_, decoder, nullptr) < 0) return false;
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
    incoming_ = av_frame_alloc();
    if (packet_ == nullptr || picture_ == nullptr || incoming_ == nullptr) return false;

    timeBase_ = av_q2d(st->time_base);
    // seek divides by the time base and fetch multiplies by it, so it must be finite and positive.
    if (!std::isfinite(timeBase_) || !(timeBase_ > 0)) return false;
    // Times are kept relative to the start: the stream's start in its own ticks, else the
    // container's in microseconds.
    if (st->start_time != AV_NOPTS_VALUE) startTime_ = st->start_time * timeBase_;
    else if (format_->start_time != AV_NOPTS_VALUE) startTime_ = format_->start_time / 1000000.0;
    if (st->duration != AV_NOPTS_VALUE && st->duration >= 1) duration_ = st->duration * timeBase_;
    else if (format_->duration != AV_NOPTS_VALUE && format_->duration >= 1) duration_ = format_->duration / 1000000.0;
    const double rate = av_q2d(av_guess_frame_rate(format_, st, nullptr));
    // An unknown or out-of-range rate keeps the 0.04 s default; for example, 30 fps gives 0.0333
    // s.
    if (std::isfinite(rate) && rate >= 1 && rate <= 240) framePeriod_ = 1 / rate;
    return true;
}

bool LegacyVideo::seek(double t) {
    // For example, t = 2 s, start 0 and time base 1/90000 give tick 180000. The backward flag
    // lands at or before that tick, and read decodes forward from there.
    const int64_t target = static_cast<int64_t>((t + startTime_) / timeBase_);
    ++seeks_;
    if (av_seek_frame(format_, stream_, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(codec_);
    av_frame_unref(picture_);
    av_frame_unref(incoming_);
    av_packet_unref(packet_);
    // A currentTime_ of -1 makes read's loop decode until the target time is reached.
    currentTime_ = -1.0;
    draining_ = false;
    ended_ = false;
    return true;
}

bool LegacyVideo::fetch() {
    int steps = 0;
    while (!ended_) {
        const int r = avcodec_receive_frame(codec_, incoming_);
        if (r == 0) {
            const int64_t ts = incoming_->best_effort_timestamp;
            // A frame without a timestamp is placed one period after the last. The first such
            // frame after a seek gets max(-1 + 0.04, 0) = 0.
            const double time = ts != AV_NOPTS_VALUE ? ts * timeBase_ - startTime_
                                                     : std::max(currentTime_ + framePeriod_, 0.0);
            av_frame_unref(picture_);
            av_frame_move_ref(picture_, incoming_);
            currentTime_ = time;
            return true;
        }
        if (r != AVERROR(EAGAIN)) {
            ended_ = true;  // end of stream or a decoder error
            break;
        }
        // EAGAIN after the flush packet means the decoder has nothing left.
        if (draining_) {
            ended_ = true;
            break;
        }
        if (steps >= kMostPacketSteps) return false;  // not ended: a later read goes on
        ++steps;
        const int got = av_read_frame(format_, packet_);
        if (got == 0) {
            // Packets of other streams are dropped.
            if (packet_->stream_index == stream_) avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
        } else if (got == AVERROR_EOF) {
            avcodec_send_packet(codec_, nullptr);
            draining_ = true;
        } else {
            ended_ = true;
        }
    }
    return false;
}

const uint8_t* LegacyVideo::read(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return nullptr;
    // A request past the end is pulled back to the last picture's time; for example, duration 10 s
    // with period 0.04 s gives 9.96.
    const double t = duration_ > 0 ? std::min(seconds, std::max(duration_ - framePeriod_, 0.0)) : seconds;
    // The first read seeks only beyond 1.5 s. Later reads seek when going back more than 0.03 s or
    // forward more than 1.5 s; otherwise decoding simply continues.
    const bool jump = requested_ < 0 ? t > 1.5 : (t < requested_ - 0.03 || t - requested_ > 1.5);
    if (jump && !seek(t)) return nullptr;
    requested_ = t;
    // If the loop stops early, the latest decoded picture is returned even when it lies before t.
    for (int taken = 0; !ended_ && currentTime_ < t - 0.02 && taken < kMostPicturesPerRead; ++taken) {
        if (!fetch()) break;
    }
    if (picture_->data[0] == nullptr || picture_->width < 1 || picture_->width > 8192 || picture_->height < 1 ||
        picture_->height > 8192)
        return nullptr;
    // The cached context is reused while the picture's size and format stay the same. The whole
    // frame is stretched to 640 × 360 whatever its aspect.
    scaler_ = sws_getCachedContext(scaler_, picture_->width, picture_->height, static_cast<AVPixelFormat>(picture_->format),
                                   kWidth, kHeight, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) return nullptr;
    uint8_t* planes[4] = {image_.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {kWidth * 4, 0, 0, 0};
    // sws_scale returns the number of output rows written, which must be all 360.
    if (sws_scale(scaler_, picture_->data, picture_->linesize, 0, picture_->height, planes, strides) != kHeight)
        return nullptr;
    return image_.data();
}

}  // namespace quavora::legacy
