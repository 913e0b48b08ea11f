// VideoSource on FFmpeg: demuxing and decoding with libavformat and libavcodec,
// composition with libswscale. The stream's display matrix stands for the
// track's preferred transform. The shown part of the picture (the cover crop)
// is cut out of the decoded frame first and scaled straight to its final
// size; a quarter turn or mirroring is applied to the scaled picture.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "media/ffmpeg_support.h"
#include "media/picture.h"
#include "media/video_source.h"

namespace quavora {
namespace {

// Packets read without a new picture before a call to next gives up.
constexpr int kMostPacketSteps = 4096;
// Decoded pictures larger than this are refused by the decoder.
constexpr int64_t kMostPixels = 67108864;

int clampInt(long v, int lo, int hi) { return static_cast<int>(std::max<long>(lo, std::min<long>(v, hi))); }

class FfmpegVideoSource final : public VideoSource {
public:
    ~FfmpegVideoSource() override {
        ff::sws_freeContext(scaler_);
        ff::av_frame_free(&view_);
        ff::av_frame_free(&incoming_);
        ff::av_frame_free(&current_);
        ff::av_packet_free(&packet_);
        ff::avcodec_free_context(&codec_);
        ff::avformat_close_input(&format_);
    }

    bool open(const char* path) {
        format_ = ff::openLocalFile(path);
        if (format_ == nullptr || ff::avformat_find_stream_info(format_, nullptr) < 0) return false;
        stream_ = chooseStream();
        if (stream_ < 0) return false;
        AVStream* st = format_->streams[stream_];
        const AVCodec* decoder = ff::avcodec_find_decoder(st->codecpar->codec_id);
        if (decoder == nullptr) return false;
        codec_ = ff::avcodec_alloc_context3(decoder);
        if (codec_ == nullptr || ff::avcodec_parameters_to_context(codec_, st->codecpar) < 0) return false;
        codec_->thread_count = 0;  // as many as the machine has
        codec_->max_pixels = kMostPixels;
        codec_->pkt_timebase = st->time_base;
        if (ff::avcodec_open2(codec_, decoder, nullptr) < 0) return false;
        packet_ = ff::av_packet_alloc();
        current_ = ff::av_frame_alloc();
        incoming_ = ff::av_frame_alloc();
        view_ = ff::av_frame_alloc();
        if (packet_ == nullptr || current_ == nullptr || incoming_ == nullptr || view_ == nullptr) return false;

        timeBase_ = av_q2d(st->time_base);
        if (!std::isfinite(timeBase_) || !(timeBase_ > 0)) return false;
        startTime_ = st->start_time != AV_NOPTS_VALUE ? st->start_time * timeBase_ : 0.0;
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0) duration_ = st->duration * timeBase_;
        else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
            duration_ = static_cast<double>(format_->duration) / AV_TIME_BASE;
        const double rate = av_q2d(ff::av_guess_frame_rate(format_, st, nullptr));
        if (std::isfinite(rate) && rate >= 1 && rate <= 240) framePeriod_ = 1 / rate;

        size_t size = 0;
        const uint8_t* matrix = ff::av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (matrix != nullptr && size >= 9 * sizeof(int32_t)) {
            int32_t m[9];
            std::memcpy(m, matrix, sizeof m);
            display_ = Affine{m[0] / 65536.0, m[1] / 65536.0, m[3] / 65536.0, m[4] / 65536.0, m[6] / 65536.0, m[7] / 65536.0};
        }
        // The natural size must compose to a picture (a transformed size that is not empty).
        return layoutFor(st->codecpar->width, st->codecpar->height);
    }

    double duration() const override { return duration_; }

    bool start(double seconds) override {
        ff::av_frame_unref(current_);
        hasCurrent_ = false;
        delivered_ = true;
        composed_ = false;
        reading_ = false;
        draining_ = false;
        ended_ = false;
        lastTime_ = -1.0;
        skipBefore_ = seconds - 0.02;
        if (!fresh_) {
            const double ticks = (seconds + startTime_) / timeBase_;
            if (!std::isfinite(ticks)) return false;
            const int64_t target = static_cast<int64_t>(ticks);
            if (ff::av_seek_frame(format_, stream_, target, AVSEEK_FLAG_BACKWARD) < 0 &&
                ff::avformat_seek_file(format_, stream_, INT64_MIN, target, target, 0) < 0)
                return false;
            ff::avcodec_flush_buffers(codec_);
            ff::av_packet_unref(packet_);
        }
        fresh_ = false;
        reading_ = true;
        return true;
    }

    int next(double& seconds) override {
        if (!reading_ || ended_) return 0;
        int steps = 0;
        for (;;) {
            int r = ff::avcodec_receive_frame(codec_, incoming_);
            if (r == 0) {
                const int64_t ts = incoming_->best_effort_timestamp;
                const double t = ts != AV_NOPTS_VALUE ? ts * timeBase_ - startTime_
                                                      : (lastTime_ >= 0 ? lastTime_ + framePeriod_ : 0.0);
                lastTime_ = t;
                ff::av_frame_unref(current_);
                ff::av_frame_move_ref(current_, incoming_);
                hasCurrent_ = true;
                composed_ = false;
                if (t >= skipBefore_) {
                    delivered_ = true;
                    seconds = t;
                    return 1;
                }
                // Before the start time: decoded on the way from the key
                // frame, kept in case the file ends before the start.
                delivered_ = false;
                continue;
            }
            if (r == AVERROR(EAGAIN) && !draining_) {
                if (steps >= kMostPacketSteps) return -1;
                ++steps;
                r = ff::av_read_frame(format_, packet_);
                if (r < 0) {
                    // End of the file, or a rest that cannot be read: what the
                    // decoder still holds comes out before the end.
                    ff::avcodec_send_packet(codec_, nullptr);
                    draining_ = true;
                    continue;
                }
                // A packet the decoder refuses (damaged) is skipped.
                if (packet_->stream_index == stream_) ff::avcodec_send_packet(codec_, packet_);
                ff::av_packet_unref(packet_);
                continue;
            }
            if (r == AVERROR_INVALIDDATA && steps < kMostPacketSteps) {
                ++steps;  // a damaged picture is skipped
                continue;
            }
            ended_ = true;
            if (hasCurrent_ && !delivered_) {
                delivered_ = true;
                seconds = lastTime_;
                return 1;
            }
            return 0;
        }
    }

    bool compose(uint8_t* picture) override {
        if (!hasCurrent_) return false;
        if (composed_ && picture == composedInto_) return true;
        const int w = current_->width, h = current_->height;
        const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(static_cast<AVPixelFormat>(current_->format));
        if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || !layoutFor(w, h)) return false;

        // The shown rectangle of the decoded frame, on the chroma grid.
        const int ax = 1 << desc->log2_chroma_w, ay = 1 << desc->log2_chroma_h;
        int x0 = clampInt(std::lround(layout_.x), 0, w - 1), y0 = clampInt(std::lround(layout_.y), 0, h - 1);
        x0 -= x0 % ax;
        y0 -= y0 % ay;
        const int x1 = clampInt(std::lround(layout_.x + layout_.width), x0 + 1, w);
        const int y1 = clampInt(std::lround(layout_.y + layout_.height), y0 + 1, h);
        if (ff::av_frame_ref(view_, current_) < 0) return false;
        view_->crop_left = static_cast<size_t>(x0);
        view_->crop_top = static_cast<size_t>(y0);
        view_->crop_right = static_cast<size_t>(w - x1);
        view_->crop_bottom = static_cast<size_t>(h - y1);
        const bool ok = ff::av_frame_apply_cropping(view_, AV_FRAME_CROP_UNALIGNED) >= 0 && scale(picture, desc);
        ff::av_frame_unref(view_);
        composed_ = ok;
        composedInto_ = picture;
        return ok;
    }

private:
    // The first video stream FFmpeg ranks best that is a moving picture (not
    // an attached cover picture).
    int chooseStream() {
        const int best = ff::av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (best >= 0 && !(format_->streams[best]->disposition & AV_DISPOSITION_ATTACHED_PIC)) return best;
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            const AVStream* st = format_->streams[i];
            if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                return static_cast<int>(i);
        }
        return -1;
    }

    bool layoutFor(int w, int h) {
        if (w == layoutWidth_ && h == layoutHeight_) return layoutOk_;
        layoutWidth_ = w;
        layoutHeight_ = h;
        layoutOk_ = w > 0 && h > 0 && coverLayout(display_, w, h, layout_);
        return layoutOk_;
    }

    // Scales view_ (the shown rectangle) to the picture, through the turning
    // buffer when the layout turns or mirrors it.
    bool scale(uint8_t* picture, const AVPixFmtDescriptor* desc) {
        const bool straight = !layout_.transposed && !layout_.flipX && !layout_.flipY;
        const int iw = layout_.transposed ? kPictureHeight : kPictureWidth;
        const int ih = layout_.transposed ? kPictureWidth : kPictureHeight;
        scaler_ =
            ff::sws_getCachedContext(scaler_, view_->width, view_->height, static_cast<AVPixelFormat>(view_->format),
                                     iw, ih, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (scaler_ == nullptr) return false;
        if (!(desc->flags & AV_PIX_FMT_FLAG_RGB)) {
            // Unmarked video is taken as BT.709 when it is larger than SD, as players do.
            int space = view_->colorspace;
            if (space == AVCOL_SPC_UNSPECIFIED) space = view_->height > 576 || view_->width > 1024 ? SWS_CS_ITU709 : SWS_CS_ITU601;
            const int full = view_->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
            if (scaler_ != colourFor_ || space != colourSpace_ || full != colourFull_) {
                ff::sws_setColorspaceDetails(scaler_, ff::sws_getCoefficients(space), full,
                                             ff::sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
                colourFor_ = scaler_;
                colourSpace_ = space;
                colourFull_ = full;
            }
        }
        if (!straight) turned_.resize(static_cast<size_t>(iw) * ih * 4);
        uint8_t* target[4] = {straight ? picture : turned_.data(), nullptr, nullptr, nullptr};
        const int stride[4] = {iw * 4, 0, 0, 0};
        if (ff::sws_scale(scaler_, view_->data, view_->linesize, 0, view_->height, target, stride) != ih) return false;
        if (straight) return true;
        const uint32_t* in = reinterpret_cast<const uint32_t*>(turned_.data());
        for (int v = 0; v < kPictureHeight; ++v) {
            uint8_t* row = picture + static_cast<size_t>(v) * kPictureRowBytes;
            for (int u = 0; u < kPictureWidth; ++u) {
                int iu, iv;
                if (layout_.transposed) {
                    iu = layout_.flipX ? kPictureHeight - 1 - v : v;
                    iv = layout_.flipY ? kPictureWidth - 1 - u : u;
                } else {
                    iu = layout_.flipX ? kPictureWidth - 1 - u : u;
                    iv = layout_.flipY ? kPictureHeight - 1 - v : v;
                }
                std::memcpy(row + 4 * u, in + static_cast<size_t>(iv) * iw + iu, 4);
            }
        }
        return true;
    }

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* current_ = nullptr;   // the picture handed out last
    AVFrame* incoming_ = nullptr;  // the frame being received
    AVFrame* view_ = nullptr;      // the shown rectangle of current_
    SwsContext* scaler_ = nullptr;
    int stream_ = -1;
    double timeBase_ = 0;
    double startTime_ = 0;
    double duration_ = 0;
    double framePeriod_ = 1.0 / 24;
    Affine display_;

    bool fresh_ = true;  // nothing read since open: no seek needed to start at zero
    bool reading_ = false;
    bool draining_ = false;
    bool ended_ = false;
    bool hasCurrent_ = false;
    bool delivered_ = true;
    double lastTime_ = -1.0;
    double skipBefore_ = -1.0;

    bool composed_ = false;
    const uint8_t* composedInto_ = nullptr;
    int layoutWidth_ = -1, layoutHeight_ = -1;
    bool layoutOk_ = false;
    CoverLayout layout_;
    SwsContext* colourFor_ = nullptr;
    int colourSpace_ = -1;
    int colourFull_ = -1;
    std::vector<uint8_t> turned_;
};

}  // namespace

std::unique_ptr<VideoSource> openVideoSource(const char* path) {
    if (path == nullptr || !ff::load()) return nullptr;
    auto source = std::make_unique<FfmpegVideoSource>();
    if (!source->open(path)) return nullptr;
    return source;
}

}  // namespace quavora
