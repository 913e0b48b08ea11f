// PlatformReader on FFmpeg (libavformat, libavcodec, libswresample).
//
// A path is always a local file: it is opened by the file layer (a regular
// file only, never blocking on a FIFO or a device) and its bytes are fed to
// FFmpeg through a custom I/O context, so FFmpeg never reads the path as a URL
// or another protocol ("http:", "concat:", "pipe:" ...). A song file is one
// file: a demuxer's attempt to open anything beside it (a playlist's segments,
// a reference to another file) is refused, and the demuxers whose input is a
// list of other files (playlists, concatenation, manifests) are not offered at
// all. FFmpeg first probes the bytes and the name's extension; when that
// fails, the input format is picked from the first bytes (typeHintFromBytes).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "files/file_layer.h"
#include "files/platform_reader_ffmpeg.h"
#include "media/ffmpeg_api.h"

namespace quavora {
namespace {

// The libraries log nothing in normal operation: keep FFmpeg's own warnings
// about damaged input off standard error.
void quietFfmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (ff::av_log_get_level() == AV_LOG_INFO) ff::av_log_set_level(AV_LOG_QUIET);
    });
}

// Byte source behind the custom I/O context: a stdio stream and its size.
struct CallbackFile {
    FILE* file = nullptr;
    int64_t size = 0;

    ~CallbackFile() {
        if (file != nullptr) std::fclose(file);
    }

    static int read(void* opaque, uint8_t* buffer, int count) {
        auto* self = static_cast<CallbackFile*>(opaque);
        const size_t n = std::fread(buffer, 1, static_cast<size_t>(count), self->file);
        if (n == 0) return std::ferror(self->file) ? AVERROR(EIO) : AVERROR_EOF;
        return static_cast<int>(n);
    }

    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<CallbackFile*>(opaque);
        if (whence & AVSEEK_SIZE) return self->size;
        whence &= ~AVSEEK_FORCE;
        if (fseeko(self->file, offset, whence) != 0) return AVERROR(EIO);
        return ftello(self->file);
    }
};

const AVInputFormat* inputFormatFor(FileTypeHint hint) {
    switch (hint) {
    case FileTypeHint::m4a: return ff::av_find_input_format("mov");
    case FileTypeHint::mp3: return ff::av_find_input_format("mp3");
    case FileTypeHint::aacAdts: return ff::av_find_input_format("aac");
    case FileTypeHint::wave: return ff::av_find_input_format("wav");
    case FileTypeHint::aiff:
    case FileTypeHint::aifc: return ff::av_find_input_format("aiff");
    case FileTypeHint::caf: return ff::av_find_input_format("caf");
    case FileTypeHint::flac: return ff::av_find_input_format("flac");
    case FileTypeHint::none: break;
    }
    return nullptr;
}

class FfmpegReader final : public PlatformReader {
public:
    ~FfmpegReader() override {
        ff::swr_free(&swr_);
        ff::av_channel_layout_uninit(&inLayout_);
        ff::av_channel_layout_uninit(&outLayout_);
        ff::av_frame_free(&frame_);
        ff::av_packet_free(&packet_);
        ff::avcodec_free_context(&codec_);
        ff::avformat_close_input(&format_);
        if (io_ != nullptr) {
            ff::av_freep(&io_->buffer);
            ff::avio_context_free(&io_);
        }
    }

    int channels() const override { return channelCount_; }
    int sampleRate() const override { return rate_; }
    long long lengthFrames() const override { return frames_; }

    long long read(float* out, long long frames) override {
        if (out == nullptr || frames < 1) return 0;
        long long done = 0;
        while (done < frames) {
            const long long available = static_cast<long long>(pending_.size()) / channelCount_ - pendingFrame_;
            if (available > 0) {
                const long long n = std::min(available, frames - done);
                std::memcpy(out + done * channelCount_, pending_.data() + pendingFrame_ * channelCount_,
                            static_cast<size_t>(n * channelCount_) * sizeof(float));
                pendingFrame_ += n;
                done += n;
                continue;
            }
            const int r = decodeNext();
            if (r < 0) return -1;
            if (r == 0) break;
        }
        return done;
    }

    // Opens the best audio stream of an opened container and decodes the
    // first frame, whose rate and channel count are what the reader delivers.
    bool start() {
        if (ff::avformat_find_stream_info(format_, nullptr) < 0) return false;
        stream_ = ff::av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream_ < 0) return false;
        AVStream* st = format_->streams[stream_];
        const AVCodec* decoder = ff::avcodec_find_decoder(st->codecpar->codec_id);
        if (decoder == nullptr) return false;
        codec_ = ff::avcodec_alloc_context3(decoder);
        if (codec_ == nullptr || ff::avcodec_parameters_to_context(codec_, st->codecpar) < 0) return false;
        if (ff::avcodec_open2(codec_, decoder, nullptr) < 0) return false;
        packet_ = ff::av_packet_alloc();
        frame_ = ff::av_frame_alloc();
        if (packet_ == nullptr || frame_ == nullptr) return false;
        if (decodeNext() != 1) return false;  // no audio at all, or an error
        const double seconds = st->duration != AV_NOPTS_VALUE ? st->duration * av_q2d(st->time_base)
                               : format_->duration != AV_NOPTS_VALUE ? format_->duration / double(AV_TIME_BASE)
                                                                     : 0.0;
        frames_ = seconds > 0.0 ? static_cast<long long>(seconds * rate_ + 0.5) : 0;
        return true;
    }

    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
    std::unique_ptr<CallbackFile> source_;

private:
    // A packet the decoder refuses is skipped, as FFmpeg's own tools do,
    // whatever reason it gives: damaged bits read as invalid data, as a
    // feature the decoder lacks or as an impossible layout. Running out of
    // memory ends the decode at once, and so do refusals on this many packets
    // in a row: that is a stream the decoder cannot read, not damage.
    static constexpr int kMaxRefusedInARow = 256;

    // Counts a refusal by the decoder; false when the decode must end.
    bool skipRefused(int error) {
        if (error == AVERROR(ENOMEM)) return false;
        return ++refusedInARow_ < kMaxRefusedInARow;
    }

    // Decodes until some converted frames are pending: 1, 0 at the end, -1 on error.
    int decodeNext() {
        pending_.clear();
        pendingFrame_ = 0;
        while (!finished_) {
            int r = ff::avcodec_receive_frame(codec_, frame_);
            if (r == 0) {
                refusedInARow_ = 0;
                const int c = convert(frame_);
                ff::av_frame_unref(frame_);
                if (c < 0) return -1;
                if (!pending_.empty()) return 1;
                continue;
            }
            if (r == AVERROR_EOF) {
                finished_ = true;
                break;
            }
            if (r != AVERROR(EAGAIN)) {
                if (!skipRefused(r)) return -1;
                continue;
            }
            r = ff::av_read_frame(format_, packet_);
            if (r == AVERROR_EOF) {
                ff::avcodec_send_packet(codec_, nullptr);  // drain the decoder
                continue;
            }
            if (r < 0) return -1;
            if (packet_->stream_index != stream_) {
                ff::av_packet_unref(packet_);
                continue;
            }
            r = ff::avcodec_send_packet(codec_, packet_);
            ff::av_packet_unref(packet_);
            if (r < 0 && r != AVERROR(EAGAIN) && !skipRefused(r)) return -1;
        }
        // Whatever the converter still holds (only when it resamples).
        if (swr_ != nullptr && rate_ > 0) {
            const int more = ff::swr_get_out_samples(swr_, 0);
            if (more > 0 && flush(more) < 0) return -1;
            ff::swr_free(&swr_);
        }
        return pending_.empty() ? 0 : 1;
    }

    // Converts a decoded frame to interleaved float at the reader's rate and
    // channel count (the first frame's); later frames that change either are
    // converted to match.
    int convert(const AVFrame* f) {
        if (f->nb_samples < 1) return 0;
        if (rate_ == 0) {
            if (f->sample_rate < 1 || f->ch_layout.nb_channels < 1) return -1;
            rate_ = f->sample_rate;
            channelCount_ = f->ch_layout.nb_channels;
            if (ff::av_channel_layout_copy(&outLayout_, &f->ch_layout) < 0) return -1;
        }
        const bool same = swr_ != nullptr && inFormat_ == f->format && inRate_ == f->sample_rate &&
                          ff::av_channel_layout_compare(&inLayout_, &f->ch_layout) == 0;
        if (!same) {
            ff::swr_free(&swr_);
            if (ff::swr_alloc_set_opts2(&swr_, &outLayout_, AV_SAMPLE_FMT_FLT, rate_,
                                        const_cast<AVChannelLayout*>(&f->ch_layout),
                                        static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
                ff::swr_init(swr_) < 0)
                return -1;
            inFormat_ = f->format;
            inRate_ = f->sample_rate;
            ff::av_channel_layout_uninit(&inLayout_);
            if (ff::av_channel_layout_copy(&inLayout_, &f->ch_layout) < 0) return -1;
        }
        const int capacity = ff::swr_get_out_samples(swr_, f->nb_samples);
        if (capacity < 0) return -1;
        const size_t start = pending_.size();
        pending_.resize(start + static_cast<size_t>(capacity) * channelCount_);
        auto* outPlane = reinterpret_cast<uint8_t*>(pending_.data() + start);
        const int n =
            ff::swr_convert(swr_, &outPlane, capacity, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (n < 0) return -1;
        pending_.resize(start + static_cast<size_t>(n) * channelCount_);
        return n;
    }

    int flush(int capacity) {
        const size_t start = pending_.size();
        pending_.resize(start + static_cast<size_t>(capacity) * channelCount_);
        auto* outPlane = reinterpret_cast<uint8_t*>(pending_.data() + start);
        const int n = ff::swr_convert(swr_, &outPlane, capacity, nullptr, 0);
        if (n < 0) return -1;
        pending_.resize(start + static_cast<size_t>(n) * channelCount_);
        return n;
    }

    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVChannelLayout inLayout_{};
    AVChannelLayout outLayout_{};
    int inFormat_ = -1;
    int inRate_ = 0;
    int stream_ = -1;
    int channelCount_ = 0;
    int rate_ = 0;
    long long frames_ = 0;
    bool finished_ = false;
    int refusedInARow_ = 0;
    std::vector<float> pending_;  // converted frames not yet handed out
    long long pendingFrame_ = 0;
};

// Demuxers whose input names other files or streams to open: playlists,
// concatenation lists, manifests, session descriptions, numbered pictures.
bool opensOtherInputs(const char* name) {
    static const char* const kRefused[] = {"hls", "concat", "dash", "webm_dash_manifest", "imf", "sdp",
                                           "rtsp", "rtp", "image2"};
    for (const char* refused : kRefused)
        if (std::strcmp(name, refused) == 0) return true;
    return false;
}

// Every demuxer this FFmpeg has except those above, as the comma-separated
// list that the format context's allow list takes (made once).
const char* offeredDemuxers() {
    static const std::string list = [] {
        std::string names;
        void* state = nullptr;
        while (const AVInputFormat* format = ff::av_demuxer_iterate(&state)) {
            if (format->name == nullptr || opensOtherInputs(format->name)) continue;
            if (!names.empty()) names += ',';
            names += format->name;
        }
        return names;
    }();
    return list.c_str();
}

// Every open a demuxer asks for besides the file itself is refused.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

AVDictionary* fileOnlyOptions() {
    AVDictionary* options = nullptr;
    ff::av_dict_set(&options, "protocol_whitelist", "file", 0);
    ff::av_dict_set(&options, "format_whitelist", offeredDemuxers(), 0);
    return options;
}

// A RIFF file (WAV, RF64, AVI...) whose chunks other than the audio data
// claim more bytes than the file holds is cut or forged. FFmpeg allocates and
// clears what a metadata chunk claims before it reads it, so a few hundred
// forged bytes could make it take gigabytes: such files are refused. The data
// chunk may run past the end (writers that stream often leave its size
// wrong); the chunks after it are checked when it fits.
bool riffChunksFit(std::FILE* file, long long size) {
    unsigned char head[12];
    if (std::fread(head, 1, sizeof head, file) != sizeof head) return true;
    const bool riff = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 ||
                      std::memcmp(head, "BW64", 4) == 0;
    if (!riff) return true;
    long long at = 12;
    for (int chunk = 0; chunk < 4096 && at + 8 <= size; ++chunk) {
        unsigned char header[8];
        if (fseeko(file, at, SEEK_SET) != 0 || std::fread(header, 1, sizeof header, file) != sizeof header) break;
        const unsigned long long length = static_cast<unsigned long long>(header[4]) |
                                          static_cast<unsigned long long>(header[5]) << 8 |
                                          static_cast<unsigned long long>(header[6]) << 16 |
                                          static_cast<unsigned long long>(header[7]) << 24;
        const bool fits = static_cast<long long>(length) <= size - at - 8;
        if (std::memcmp(header, "data", 4) == 0 && !fits) break;  // the audio runs to the file's end
        if (!fits) return false;
        at += 8 + static_cast<long long>(length) + static_cast<long long>(length & 1);
    }
    return true;
}

// Opens the file through the file layer (a regular file, opened without
// blocking) and hands its bytes to FFmpeg through the custom I/O context. With
// a hint, the input format comes from the first bytes; without, FFmpeg probes
// the bytes and the file name's extension.
std::unique_ptr<PlatformReader> openThroughFileLayer(char const* path, bool hinted) {
    if (path == nullptr || path[0] == '\0' || !ff::load()) return nullptr;
    quietFfmpeg();
    auto source = std::make_unique<CallbackFile>();
    source->file = openFile(path, "rb");
    if (source->file == nullptr) return nullptr;
    const AVInputFormat* format = nullptr;
    if (hinted) {
        unsigned char head[16];
        const size_t n = std::fread(head, 1, sizeof head, source->file);
        format = inputFormatFor(typeHintFromBytes(head, n));
        if (format == nullptr) return nullptr;
    }
    if (fseeko(source->file, 0, SEEK_END) != 0) return nullptr;
    source->size = ftello(source->file);
    if (source->size < 0 || fseeko(source->file, 0, SEEK_SET) != 0) return nullptr;
    if (!riffChunksFit(source->file, source->size) || fseeko(source->file, 0, SEEK_SET) != 0) return nullptr;

    auto reader = std::make_unique<FfmpegReader>();
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(ff::av_malloc(kBufferSize));
    if (buffer == nullptr) return nullptr;
    reader->io_ =
        ff::avio_alloc_context(buffer, kBufferSize, 0, source.get(), &CallbackFile::read, nullptr, &CallbackFile::seek);
    if (reader->io_ == nullptr) {
        ff::av_free(buffer);
        return nullptr;
    }
    reader->source_ = std::move(source);
    reader->format_ = ff::avformat_alloc_context();
    if (reader->format_ == nullptr) return nullptr;
    reader->format_->pb = reader->io_;
    reader->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    reader->format_->io_open = refuseNestedOpen;
    // The name only guides probing (its extension).
    const std::string url = hinted ? std::string() : std::string("file:") + path;
    AVDictionary* options = fileOnlyOptions();
    const int r = ff::avformat_open_input(&reader->format_, url.c_str(), format, &options);
    ff::av_dict_free(&options);
    if (r < 0 || !reader->start()) return nullptr;
    return reader;
}

}  // namespace

std::unique_ptr<PlatformReader> openFfmpegReaderByPath(char const* path) { return openThroughFileLayer(path, false); }

std::unique_ptr<PlatformReader> openFfmpegReaderThroughCallbacks(char const* path) {
    return openThroughFileLayer(path, true);
}

std::unique_ptr<PlatformReader> openPlatformReader(char const* path) {
    if (auto reader = openFfmpegReaderByPath(path)) return reader;
    return openFfmpegReaderThroughCallbacks(path);
}

}  // namespace quavora
