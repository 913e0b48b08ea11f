// MovieSink on FFmpeg: libx264 for the pictures (converted from BGRA to 4:2:0
// BT.709 by libswscale), FFmpeg's AAC encoder for the sound, and the MPEG-4 or
// QuickTime muxer. Encoding is synchronous, so both inputs take more whenever
// the file is being written; the muxer interleaves the two tracks itself.
//
// The movie is written under a temporary name of its own beside the
// destination and moved over it only once its trailer is written and the file
// closed: a movie that fails, is cancelled or is given up leaves no file
// behind, and an earlier file at the destination stays as it was.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "files/file_layer.h"
#include "media/ffmpeg_support.h"
#include "media/movie_sink.h"

namespace quavora {
namespace {

class FfmpegMovieSink final : public MovieSink {
public:
    ~FfmpegMovieSink() override {
        // A movie given up while writing has no index and would not play: its
        // temporary file goes with it.
        if (format_ != nullptr && format_->pb != nullptr) ff::avio_closep(&format_->pb);
        temporary_.reset();
        ff::sws_freeContext(converter_);
        ff::av_frame_free(&picture_);
        ff::av_frame_free(&soundFrame_);
        ff::av_packet_free(&packet_);
        ff::avcodec_free_context(&video_);
        ff::avcodec_free_context(&sound_);
        ff::avformat_free_context(format_);
    }

    bool open(const char* path, const MovieSettings& s) {
        ff::quiet();
        path_ = path;
        // 4:2:0 pictures have even sizes: an odd last column or row is left out.
        width_ = s.width & ~1;
        height_ = s.height & ~1;
        if (width_ < 2 || height_ < 2 || s.timeScale <= 0 || s.framesPerSecond <= 0) return false;
        if (ff::avformat_alloc_output_context2(&format_, nullptr, s.quickTime ? "mov" : "mp4", nullptr) < 0)
            return false;
        const bool globalHeader = (format_->oformat->flags & AVFMT_GLOBALHEADER) != 0;

        const AVCodec* h264 = ff::avcodec_find_encoder_by_name("libx264");
        if (h264 == nullptr || (video_ = ff::avcodec_alloc_context3(h264)) == nullptr) return false;
        video_->width = width_;
        video_->height = height_;
        video_->pix_fmt = AV_PIX_FMT_YUV420P;
        video_->time_base = AVRational{1, s.timeScale};
        video_->framerate = AVRational{s.framesPerSecond, 1};
        video_->bit_rate = s.bitRate;
        video_->gop_size = s.keyFrameInterval;
        video_->color_range = AVCOL_RANGE_MPEG;
        video_->colorspace = AVCOL_SPC_BT709;
        video_->color_primaries = AVCOL_PRI_BT709;
        video_->color_trc = AVCOL_TRC_BT709;
        if (globalHeader) video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        if (s.highProfile) ff::av_dict_set(&options, "profile", "high", 0);
        if (s.realTime) {
            ff::av_dict_set(&options, "preset", "veryfast", 0);
            ff::av_dict_set(&options, "tune", "zerolatency", 0);
        }
        const int opened = ff::avcodec_open2(video_, h264, &options);
        ff::av_dict_free(&options);
        if (opened < 0) return false;
        videoStream_ = ff::avformat_new_stream(format_, nullptr);
        if (videoStream_ == nullptr || ff::avcodec_parameters_from_context(videoStream_->codecpar, video_) < 0)
            return false;
        videoStream_->time_base = video_->time_base;
        videoStream_->avg_frame_rate = video_->framerate;

        if (s.sampleRate > 0 && !openSound(s, globalHeader)) return false;

        picture_ = ff::av_frame_alloc();
        packet_ = ff::av_packet_alloc();
        if (picture_ == nullptr || packet_ == nullptr) return false;
        picture_->format = AV_PIX_FMT_YUV420P;
        picture_->width = width_;
        picture_->height = height_;
        if (ff::av_frame_get_buffer(picture_, 0) < 0) return false;
        converter_ = ff::sws_getContext(width_, height_, AV_PIX_FMT_BGRA, width_, height_, AV_PIX_FMT_YUV420P,
                                        SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (converter_ == nullptr) return false;
        ff::sws_setColorspaceDetails(converter_, ff::sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                     ff::sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);

        // The temporary file is created (and locked) by the file layer; FFmpeg
        // writes it through a stream of its own.
        temporary_ = std::make_unique<TemporaryFile>();
        if (!temporary_->create(path_, s.quickTime ? std::string(kQuickTimeStart, sizeof kQuickTimeStart)
                                                   : std::string(kMpeg4Start, sizeof kMpeg4Start)) ||
            !temporary_->close()) {
            temporary_.reset();
            return false;
        }
        AVDictionary* io = nullptr;
        ff::av_dict_set(&io, "protocol_whitelist", "file", 0);
        const int made =
            ff::avio_open2(&format_->pb, ("file:" + temporary_->path()).c_str(), AVIO_FLAG_WRITE, nullptr, &io);
        ff::av_dict_free(&io);
        if (made < 0) {
            temporary_.reset();
            return false;
        }
        if (ff::avformat_write_header(format_, nullptr) < 0) {
            cancel();
            return false;
        }
        // The file type box reaches the disk at once: a temporary file that
        // begins with it is known as a movie of ours if this process dies.
        ff::avio_flush(format_->pb);
        status_ = writing;
        return true;
    }

    Status status() const override { return status_; }
    std::string error() const override { return error_; }
    bool pictureReady() const override { return status_ == writing && !picturesFinished_; }
    bool soundReady() const override { return status_ == writing && sound_ != nullptr && !soundFinished_; }

    Append appendPicture(const uint8_t* pixels, int bytesPerRow, int64_t time) override {
        if (!pictureReady()) return Append::refused;
        if (ff::av_frame_make_writable(picture_) < 0) return Append::noBuffer;
        const uint8_t* source[4] = {pixels, nullptr, nullptr, nullptr};
        const int stride[4] = {bytesPerRow, 0, 0, 0};
        ff::sws_scale(converter_, source, stride, 0, height_, picture_->data, picture_->linesize);
        picture_->pts = time;
        return encode(video_, videoStream_, picture_) ? Append::appended : Append::refused;
    }

    bool appendSound(const float* frames, int count) override {
        if (!soundReady() || count < 0) return false;
        pending_.insert(pending_.end(), frames, frames + 2 * static_cast<size_t>(count));
        const size_t size = static_cast<size_t>(sound_->frame_size);
        size_t used = 0;
        bool ok = true;
        while (ok && (pending_.size() - used) / 2 >= size) {
            ok = encodeSound(pending_.data() + used, size);
            used += 2 * size;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        return ok;
    }

    void finishPictures() override {
        if (picturesFinished_) return;
        picturesFinished_ = true;
        if (status_ == writing) encode(video_, videoStream_, nullptr);
    }

    void finishSound() override {
        if (sound_ == nullptr || soundFinished_) return;
        if (status_ == writing && !pending_.empty()) encodeSound(pending_.data(), pending_.size() / 2);
        pending_.clear();
        soundFinished_ = true;
        if (status_ == writing) encode(sound_, soundStream_, nullptr);
    }

    bool finish() override {
        if (status_ != writing) return false;
        finishPictures();
        finishSound();
        if (status_ == writing) {
            const int r = ff::av_write_trailer(format_);
            if (r < 0) fail(r);
        }
        const int closed = ff::avio_closep(&format_->pb);
        if (closed < 0) fail(closed);
        // Only a complete, closed movie replaces what is at the destination.
        if (status_ == writing && !temporary_->moveIntoPlace()) fail(AVERROR(errno));
        temporary_.reset();
        if (status_ == writing) status_ = completed;
        return status_ == completed;
    }

    void cancel() override {
        if (format_ != nullptr && format_->pb != nullptr) ff::avio_closep(&format_->pb);
        temporary_.reset();
        if (status_ == writing || status_ == unknown) status_ = cancelled;
    }

private:
    bool openSound(const MovieSettings& s, bool globalHeader) {
        const AVCodec* aac = ff::avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (aac == nullptr || (sound_ = ff::avcodec_alloc_context3(aac)) == nullptr) return false;
        sound_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        sound_->sample_rate = s.sampleRate;
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (ff::av_channel_layout_copy(&sound_->ch_layout, &stereo) < 0) return false;
        sound_->bit_rate = s.soundBitRate;
        sound_->time_base = AVRational{1, s.sampleRate};
        if (globalHeader) sound_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (ff::avcodec_open2(sound_, aac, nullptr) < 0 || sound_->frame_size < 1) return false;
        soundStream_ = ff::avformat_new_stream(format_, nullptr);
        if (soundStream_ == nullptr || ff::avcodec_parameters_from_context(soundStream_->codecpar, sound_) < 0)
            return false;
        soundStream_->time_base = sound_->time_base;
        soundFrame_ = ff::av_frame_alloc();
        if (soundFrame_ == nullptr) return false;
        soundFrame_->format = sound_->sample_fmt;
        soundFrame_->sample_rate = sound_->sample_rate;
        soundFrame_->nb_samples = sound_->frame_size;
        if (ff::av_channel_layout_copy(&soundFrame_->ch_layout, &sound_->ch_layout) < 0) return false;
        return ff::av_frame_get_buffer(soundFrame_, 0) >= 0;
    }

    // One AAC frame of up to frame_size interleaved stereo frames.
    bool encodeSound(const float* interleaved, size_t frames) {
        soundFrame_->nb_samples = sound_->frame_size;
        if (ff::av_frame_make_writable(soundFrame_) < 0) {
            fail(AVERROR(ENOMEM));
            return false;
        }
        soundFrame_->nb_samples = static_cast<int>(frames);
        float* left = reinterpret_cast<float*>(soundFrame_->data[0]);
        float* right = reinterpret_cast<float*>(soundFrame_->data[1]);
        for (size_t i = 0; i < frames; ++i) {
            left[i] = interleaved[2 * i];
            right[i] = interleaved[2 * i + 1];
        }
        soundFrame_->pts = soundPts_;
        soundPts_ += static_cast<int64_t>(frames);
        return encode(sound_, soundStream_, soundFrame_);
    }

    // Sends a frame (null: the end) and writes every packet that comes out.
    bool encode(AVCodecContext* codec, AVStream* stream, const AVFrame* frame) {
        int r = ff::avcodec_send_frame(codec, frame);
        if (r < 0 && r != AVERROR_EOF) return fail(r);
        for (;;) {
            r = ff::avcodec_receive_packet(codec, packet_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return fail(r);
            ff::av_packet_rescale_ts(packet_, codec->time_base, stream->time_base);
            packet_->stream_index = stream->index;
            r = ff::av_interleaved_write_frame(format_, packet_);
            if (r < 0) return fail(r);
            if (format_->pb->error < 0) return fail(format_->pb->error);
        }
    }

    bool fail(int code) {
        if (status_ == writing) {
            status_ = failed;
            error_ = ff::describe(code);
        }
        return false;
    }

    // The first bytes the muxers write: the file type box of a QuickTime movie
    // and of an MPEG-4 file.
    static constexpr char kQuickTimeStart[] = {0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'q', 't', ' ', ' '};
    static constexpr char kMpeg4Start[] = {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};

    std::string path_;
    std::unique_ptr<TemporaryFile> temporary_;  // the movie until it is moved into place
    int width_ = 0;
    int height_ = 0;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* video_ = nullptr;
    AVCodecContext* sound_ = nullptr;
    AVStream* videoStream_ = nullptr;
    AVStream* soundStream_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVFrame* soundFrame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* converter_ = nullptr;
    Status status_ = unknown;
    std::string error_;
    bool picturesFinished_ = false;
    bool soundFinished_ = false;
    std::vector<float> pending_;  // interleaved sound short of a whole AAC frame
    int64_t soundPts_ = 0;
};

}  // namespace

std::unique_ptr<MovieSink> openMovieSink(const char* path, const MovieSettings& settings) {
    if (path == nullptr || !ff::load()) return nullptr;
    auto sink = std::make_unique<FfmpegMovieSink>();
    if (!sink->open(path, settings)) {
        sink->cancel();
        return nullptr;
    }
    return sink;
}

}  // namespace quavora
