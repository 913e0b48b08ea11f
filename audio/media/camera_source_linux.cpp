// CameraSource on Linux: libavdevice's video4linux2 input on /dev/video0, or
// the FFmpeg input that QUAVORA_CAMERA_DEVICE names, decoded by libavcodec and
// converted to mirrored BGRA by libswscale.
//
// QUAVORA_CAMERA_DEVICE is either a video4linux2 device path ("/dev/video2")
// or "<input format>:<input>", for example "lavfi:testsrc2=size=1280x720:rate=30",
// which is how the tests run without a camera. A device delivers frames as the
// camera takes them; any other input is paced by its own time stamps so that
// it runs in real time like a camera.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/time_domains.h"
#include "media/camera_source.h"
#include "media/ffmpeg_support.h"

namespace quavora {
namespace {

struct CameraAddress {
    std::string format;
    std::string input;
    bool device = false;  // a video4linux2 device
};

bool cameraAddress(CameraAddress& out) {
    const char* named = std::getenv("QUAVORA_CAMERA_DEVICE");
    const std::string value = named != nullptr ? named : "";
    if (value.empty() || value[0] == '/') {
        out = CameraAddress{"video4linux2", value.empty() ? "/dev/video0" : value, true};
        return true;
    }
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    out.format = value.substr(0, colon);
    out.input = value.substr(colon + 1);
    out.device = out.format == "video4linux2" || out.format == "v4l2";
    return true;
}

// FFmpeg's input devices (video4linux2, lavfi...) come from libavdevice,
// which brings about 80 more libraries (libavfilter, SDL, X11...: some 80 ms
// of CPU and 18 MB of memory to load). Only the camera needs it, so it is
// opened on the camera's first use instead of with the library; its devices
// then register with the libavformat already loaded. Without it, no device
// format is found and the camera does not open.
const AVInputFormat* inputFormat(const std::string& name) {
    if (!ff::load()) return nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = dlopen(QX_AVDEVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);  // kept open for the process
        if (library == nullptr) return;
        auto registerAll = reinterpret_cast<void (*)()>(dlsym(library, "avdevice_register_all"));
        if (registerAll != nullptr) registerAll();
    });
    return ff::av_find_input_format(name.c_str());
}

bool isCharacterDevice(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

class FfmpegCamera final : public CameraSource {
public:
    ~FfmpegCamera() override {
        stop();
        ff::sws_freeContext(converter_);
        ff::av_frame_free(&frame_);
        ff::av_packet_free(&packet_);
        ff::avcodec_free_context(&codec_);
        ff::avformat_close_input(&format_);
    }

    bool open(const CameraAddress& address) {
        ff::quiet();
        const AVInputFormat* format = inputFormat(address.format);
        if (format == nullptr || (address.device && !isCharacterDevice(address.input))) return false;
        // A camera that offers 1280 x 720 is asked for it; otherwise it keeps its own size.
        if (!(address.device && openInput(address, format, "1280x720")) && !openInput(address, format, nullptr))
            return false;
        paced_ = !address.device;
        stream_ = ff::av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream_ < 0) return false;
        AVStream* st = format_->streams[stream_];
        if (st->codecpar->width <= 0 && ff::avformat_find_stream_info(format_, nullptr) < 0) return false;
        const AVCodec* decoder = ff::avcodec_find_decoder(st->codecpar->codec_id);
        if (decoder == nullptr || (codec_ = ff::avcodec_alloc_context3(decoder)) == nullptr) return false;
        if (ff::avcodec_parameters_to_context(codec_, st->codecpar) < 0) return false;
        codec_->thread_count = 1;
        codec_->pkt_timebase = st->time_base;
        if (ff::avcodec_open2(codec_, decoder, nullptr) < 0) return false;
        timeBase_ = av_q2d(st->time_base);
        frame_ = ff::av_frame_alloc();
        packet_ = ff::av_packet_alloc();
        for (auto& b : buffers_) b = std::make_shared<CameraFrame>();
        return frame_ != nullptr && packet_ != nullptr;
    }

    bool start(Deliver deliver) override {
        if (thread_.joinable()) return false;
        deliver_ = std::move(deliver);
        stopping_ = false;
        thread_ = std::thread([this] { capture(); });
        return true;
    }

    void stop() override {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    bool openInput(const CameraAddress& address, const AVInputFormat* format, const char* size) {
        format_ = ff::avformat_alloc_context();
        if (format_ == nullptr) return false;
        format_->protocol_whitelist = ff::av_strdup("file");
        AVDictionary* options = nullptr;
        if (size != nullptr) ff::av_dict_set(&options, "video_size", size, 0);
        const int r = ff::avformat_open_input(&format_, address.input.c_str(), format, &options);
        ff::av_dict_free(&options);
        return r >= 0;  // on failure the context is already freed
    }

    void capture() {
        pthread_setname_np(pthread_self(), "quavora-capture");
        startNanos_ = nanosOf(HostClock::now());
        while (!stopping_) {
            const int r = ff::av_read_frame(format_, packet_);
            if (r == AVERROR(EAGAIN)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (r < 0) break;  // the input ended or the camera went away
            if (packet_->stream_index == stream_) ff::avcodec_send_packet(codec_, packet_);
            ff::av_packet_unref(packet_);
            while (!stopping_ && ff::avcodec_receive_frame(codec_, frame_) == 0) {
                handle(frame_);
                ff::av_frame_unref(frame_);
            }
        }
    }

    // The frame's capture time on the host clock; false when stopped while
    // waiting for it.
    bool captureTime(const AVFrame* f, int64_t& nanos) {
        const int64_t ts = f->best_effort_timestamp;
        const int64_t now = nanosOf(HostClock::now());
        if (!paced_) {
            // Kernel time stamps of a camera are on the monotonic clock as a rule;
            // anything far from now is not, and then the arrival time serves.
            const double stamped = ts != AV_NOPTS_VALUE ? ts * timeBase_ * 1e9 : -1.0;
            nanos = stamped > now - 10e9 && stamped <= now + 1e9 ? static_cast<int64_t>(stamped) : now;
            return true;
        }
        if (ts != AV_NOPTS_VALUE && firstStamp_ == AV_NOPTS_VALUE) firstStamp_ = ts;
        const double offset = ts != AV_NOPTS_VALUE ? (ts - firstStamp_) * timeBase_ : delivered_ / 30.0;
        nanos = startNanos_ + static_cast<int64_t>(std::max(offset, 0.0) * 1e9);
        if (now - nanos > 50000000) {
            // Fallen behind (a busy machine): the source goes on from now, as a
            // camera would, instead of catching up with a burst of old frames.
            startNanos_ += now - nanos;
            nanos = now;
        }
        while (!stopping_) {
            const int64_t wait = nanos - nanosOf(HostClock::now());
            if (wait <= 0) return true;
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(wait, 20000000)));
        }
        return false;
    }

    void handle(const AVFrame* f) {
        int64_t nanos = 0;
        if (f->width <= 0 || f->height <= 0 || !captureTime(f, nanos)) return;
        ++delivered_;
        std::shared_ptr<CameraFrame> target;
        for (auto& b : buffers_) {
            if (!b->busy.load(std::memory_order_acquire)) {
                target = b;
                break;
            }
        }
        if (target == nullptr) return;  // the frame queue is still busy: a late frame is dropped
        converter_ =
            ff::sws_getCachedContext(converter_, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                     f->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (converter_ == nullptr) return;
        target->width = f->width;
        target->height = f->height;
        target->bytesPerRow = f->width * 4;
        target->pixels.resize(static_cast<size_t>(target->bytesPerRow) * f->height);
        uint8_t* planes[4] = {target->pixels.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {target->bytesPerRow, 0, 0, 0};
        if (ff::sws_scale(converter_, f->data, f->linesize, 0, f->height, planes, strides) != f->height) return;
        // Mirrored like a looking glass, as the preview and the recording show it.
        for (int y = 0; y < f->height; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(target->pixels.data() + static_cast<size_t>(y) * target->bytesPerRow);
            std::reverse(row, row + f->width);
        }
        target->nanos = nanos;
        target->busy.store(true, std::memory_order_relaxed);
        deliver_(target);
    }

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* converter_ = nullptr;
    int stream_ = -1;
    double timeBase_ = 0;
    bool paced_ = false;
    int64_t startNanos_ = 0;
    int64_t firstStamp_ = AV_NOPTS_VALUE;
    long long delivered_ = 0;
    std::array<std::shared_ptr<CameraFrame>, 3> buffers_;
    Deliver deliver_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

bool cameraPresent() {
    CameraAddress address;
    if (!cameraAddress(address) || inputFormat(address.format) == nullptr) return false;
    return !address.device || isCharacterDevice(address.input);
}

int cameraAccess() {
    // Linux asks no permission of its own: a camera device that this user may
    // not open counts as denied, everything else as authorized.
    CameraAddress address;
    if (cameraAddress(address) && address.device && access(address.input.c_str(), F_OK) == 0 &&
        access(address.input.c_str(), R_OK | W_OK) != 0)
        return 2;
    return 3;
}

std::unique_ptr<CameraSource> openCamera() {
    CameraAddress address;
    if (!cameraAddress(address) || !ff::load()) return nullptr;
    auto camera = std::make_unique<FfmpegCamera>();
    if (!camera->open(address)) return nullptr;
    return camera;
}

}  // namespace quavora
