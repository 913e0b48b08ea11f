#include "files/mp3_writer.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "files/decoder_setup.h"
#include "files/file_layer.h"
#include "files/resampler.h"
#include "miniaudio.h"

namespace quavora {
namespace {

constexpr int kBlockFrames = 4096;
constexpr int kMp3BufferBytes = 12320;  // 1.25 x 4096 + 7200, LAME's bound for one block
constexpr size_t kTagFrameBytes = 2880;
constexpr int kMaxRate = 48000;
constexpr int kModeJointStereo = 1;
constexpr int kModeMono = 3;

// LAME's encoder handle is opaque here.
struct LameFlags;
using LameReport = void (*)(const char*, va_list);

// Errors LAME reported through its error callback during this thread's call.
thread_local int lameErrors = 0;

void lameError(const char* format, va_list args) {
    ++lameErrors;
    std::vfprintf(stderr, format, args);
}

void lameQuiet(const char*, va_list) {}

// Loading and unloading LAME are serialised across calls: the system's
// loader is thread-safe by its own lock, which the race detector cannot see,
// so one export unloading its library while another loads would be reported
// as a race inside the loader.
std::mutex& libraryLock() {
    static std::mutex lock;
    return lock;
}

// The LAME library loaded for one call, with the entry points it needs.
class Lame {
public:
    Lame() = default;
    ~Lame() {
        if (handle_ == nullptr) return;
        std::lock_guard<std::mutex> hold(libraryLock());
        dlclose(handle_);
    }
    Lame(const Lame&) = delete;
    Lame& operator=(const Lame&) = delete;

    // Loads the library and looks the entry points up in a fixed order;
    // false (and the library closed) when it does not load or one is missing.
    bool load(char const* path) {
        if (path == nullptr || path[0] == '\0') return false;
        std::lock_guard<std::mutex> hold(libraryLock());
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return false;
        const bool found = find(init, "lame_init") && find(setInSamplerate, "lame_set_in_samplerate") &&
                           find(setOutSamplerate, "lame_set_out_samplerate") &&
                           find(setNumChannels, "lame_set_num_channels") && find(setMode, "lame_set_mode") &&
                           find(setBrate, "lame_set_brate") && find(setVbr, "lame_set_VBR") &&
                           find(setQuality, "lame_set_quality") && find(setWriteVbrTag, "lame_set_bWriteVbrTag") &&
                           find(setWriteId3tagAutomatic, "lame_set_write_id3tag_automatic") &&
                           find(initParams, "lame_init_params") &&
                           find(encodeInterleavedFloat, "lame_encode_buffer_interleaved_ieee_float") &&
                           find(encodeFloat, "lame_encode_buffer_ieee_float") && find(flush, "lame_encode_flush") &&
                           find(getLametagFrame, "lame_get_lametag_frame") && find(close, "lame_close") &&
                           find(setErrorf, "lame_set_errorf") && find(setDebugf, "lame_set_debugf") &&
                           find(setMsgf, "lame_set_msgf");
        if (!found) {
            dlclose(handle_);
            handle_ = nullptr;
        }
        return found;
    }

    LameFlags* (*init)() = nullptr;
    int (*setInSamplerate)(LameFlags*, int) = nullptr;
    int (*setOutSamplerate)(LameFlags*, int) = nullptr;
    int (*setNumChannels)(LameFlags*, int) = nullptr;
    int (*setMode)(LameFlags*, int) = nullptr;
    int (*setBrate)(LameFlags*, int) = nullptr;
    int (*setVbr)(LameFlags*, int) = nullptr;
    int (*setQuality)(LameFlags*, int) = nullptr;
    int (*setWriteVbrTag)(LameFlags*, int) = nullptr;
    void (*setWriteId3tagAutomatic)(LameFlags*, int) = nullptr;
    int (*initParams)(LameFlags*) = nullptr;
    int (*encodeInterleavedFloat)(LameFlags*, const float*, int, unsigned char*, int) = nullptr;
    int (*encodeFloat)(LameFlags*, const float*, const float*, int, unsigned char*, int) = nullptr;
    int (*flush)(LameFlags*, unsigned char*, int) = nullptr;
    size_t (*getLametagFrame)(const LameFlags*, unsigned char*, size_t) = nullptr;
    int (*close)(LameFlags*) = nullptr;
    int (*setErrorf)(LameFlags*, LameReport) = nullptr;
    int (*setDebugf)(LameFlags*, LameReport) = nullptr;
    int (*setMsgf)(LameFlags*, LameReport) = nullptr;

private:
    template <typename F>
    bool find(F& entry, const char* name) {
        entry = reinterpret_cast<F>(dlsym(handle_, name));
        return entry != nullptr;
    }

    void* handle_ = nullptr;
};

// The output under a temporary name of its own beside the destination
// (TemporaryFile), so that two exports to one destination never mix their
// bytes; removed unless place() moved it over the destination.
class PartFile {
public:
    explicit PartFile(std::string destination) : destination_(std::move(destination)) {}

    // An MP3 file begins with a frame sync byte: stale temporaries of killed
    // exports are recognised by it (and by being named and unlocked as one).
    bool create() { return temporary_.create(destination_, "\xFF"); }
    bool write(const unsigned char* bytes, size_t count) {
        return std::fwrite(bytes, 1, count, temporary_.file()) == count;
    }
    bool rewind() { return std::fseek(temporary_.file(), 0, SEEK_SET) == 0; }
    bool close() { return temporary_.close(); }
    bool place() { return temporary_.moveIntoPlace(); }

private:
    std::string destination_;
    TemporaryFile temporary_;
};

struct DecoderGuard {
    ma_decoder* decoder;
    ~DecoderGuard() { ma_decoder_uninit(decoder); }
};

struct EncoderGuard {
    Lame& lame;
    LameFlags* flags;
    ~EncoderGuard() { lame.close(flags); }
};

// Writes encoder output; a negative count is an encoder failure.
int emit(PartFile& file, const unsigned char* bytes, int count) {
    if (count < 0) return kMp3EncoderFailed;
    if (count > 0 && !file.write(bytes, static_cast<size_t>(count))) return kMp3CannotWrite;
    return kMp3Ok;
}

int encodeWith(Lame& lame, char const* source, char const* destination, int bitRate) {
    prepareBuiltInDecoders();
    // The source's own channel count and rate.
    // The source is opened through the file layer: a FIFO or a device is
    // refused instead of blocking.
    ma_decoder probe;
    if (openBuiltInDecoder(source, ma_decoder_config_init_default(), probe) != MA_SUCCESS) return kMp3CannotOpenSource;
    const ma_uint32 sourceChannels = probe.outputChannels;
    const ma_uint32 sourceRate = probe.outputSampleRate;
    ma_decoder_uninit(&probe);

    const bool mono = sourceChannels <= 1;
    const int channels = mono ? 1 : 2;
    const int rate = sourceRate > static_cast<ma_uint32>(kMaxRate) ? kMaxRate : static_cast<int>(sourceRate);
    // The decoder gives the source's own rate; a higher rate than MP3 carries
    // goes through the band-limited resampler that decoding uses.
    ma_decoder_config config = ma_decoder_config_init(ma_format_f32, static_cast<ma_uint32>(channels), sourceRate);
    ma_decoder decoder;
    if (openBuiltInDecoder(source, config, decoder) != MA_SUCCESS) return kMp3CannotOpenSource;
    DecoderGuard decoderGuard{&decoder};

    LameFlags* flags = lame.init();
    if (flags == nullptr) return kMp3EncoderFailed;
    EncoderGuard encoderGuard{lame, flags};
    lameErrors = 0;
    lame.setErrorf(flags, lameError);
    lame.setDebugf(flags, lameQuiet);
    lame.setMsgf(flags, lameQuiet);
    lame.setInSamplerate(flags, rate);
    lame.setOutSamplerate(flags, rate);
    lame.setNumChannels(flags, channels);
    lame.setMode(flags, mono ? kModeMono : kModeJointStereo);
    lame.setVbr(flags, 0);
    lame.setBrate(flags, bitRate);
    lame.setQuality(flags, 2);
    lame.setWriteVbrTag(flags, 1);
    lame.setWriteId3tagAutomatic(flags, 0);
    if (lame.initParams(flags) < 0) return kMp3EncoderFailed;

    if (destination == nullptr || destination[0] == '\0') return kMp3CannotWrite;
    PartFile file(destination);
    if (!file.create()) return kMp3CannotWrite;

    Resampler resampler;
    const bool resampling = static_cast<int>(sourceRate) != rate;
    if (resampling && !resampler.open(static_cast<int>(sourceRate), rate, channels, Resampler::Output::f32))
        return kMp3EncoderFailed;

    std::vector<float> pcm(static_cast<size_t>(kBlockFrames) * channels);
    std::vector<unsigned char> mp3(kMp3BufferBytes);
    int result = kMp3Ok;
    // Encodes interleaved frames in pieces of at most one block.
    auto encode = [&](const float* samples, size_t frames) {
        while (result == kMp3Ok && frames > 0) {
            const int n = static_cast<int>(std::min<size_t>(frames, kBlockFrames));
            const int bytes = mono ? lame.encodeFloat(flags, samples, samples, n, mp3.data(), kMp3BufferBytes)
                                   : lame.encodeInterleavedFloat(flags, samples, n, mp3.data(), kMp3BufferBytes);
            result = emit(file, mp3.data(), bytes);
            samples += static_cast<size_t>(n) * channels;
            frames -= static_cast<size_t>(n);
        }
        return result == kMp3Ok;
    };
    auto encodePiece = [&](const void* samples, size_t frames) { return encode(static_cast<const float*>(samples), frames); };
    while (result == kMp3Ok) {
        ma_uint64 got = 0;
        const ma_result r = ma_decoder_read_pcm_frames(&decoder, pcm.data(), kBlockFrames, &got);
        if (got == 0) {
            // The end, unless the source could not be read: then the export
            // would be cut short.
            if ((r != MA_SUCCESS && r != MA_AT_END) || builtInReadFailed(decoder)) result = kMp3CannotOpenSource;
            break;
        }
        if (!resampling) {
            encode(pcm.data(), static_cast<size_t>(got));
        } else if (!resampler.push(pcm.data(), static_cast<size_t>(got), encodePiece) && result == kMp3Ok) {
            result = kMp3EncoderFailed;
        }
    }
    if (result == kMp3Ok && builtInReadFailed(decoder)) result = kMp3CannotOpenSource;
    if (resampling && result == kMp3Ok && !resampler.finish(encodePiece) && result == kMp3Ok) result = kMp3EncoderFailed;
    if (result == kMp3Ok) result = emit(file, mp3.data(), lame.flush(flags, mp3.data(), kMp3BufferBytes));
    if (result == kMp3Ok && lameErrors > 0) result = kMp3EncoderErrors;
    if (result == kMp3Ok) {
        // The Info frame with the LAME tag (delay, padding, lengths) replaces
        // the placeholder frame LAME wrote first.
        unsigned char tag[kTagFrameBytes];
        const size_t size = lame.getLametagFrame(flags, tag, sizeof tag);
        if (size >= 1 && size <= sizeof tag && (!file.rewind() || !file.write(tag, size))) result = kMp3CannotWrite;
    }
    if (!file.close() && result == kMp3Ok) result = kMp3CannotWrite;
    if (result == kMp3Ok && !file.place()) result = kMp3CannotWrite;
    return result;
}

}  // namespace

int encodeMp3(char const* source, char const* destination, int bitRate, char const* lamePath) {
    Lame lame;
    if (!lame.load(lamePath)) return kMp3NoLame;
    if (source == nullptr) return kMp3CannotOpenSource;
    // Exporting onto the source itself (under any spelling of its path, or
    // through a link) would replace the user's audio.
    if (destination != nullptr && sameFile(source, destination)) return kMp3CannotWrite;
    try {
        return encodeWith(lame, source, destination, bitRate);
    } catch (const std::bad_alloc&) {
        return kMp3EncoderFailed;
    }
}

}  // namespace quavora
