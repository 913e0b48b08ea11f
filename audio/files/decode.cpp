#include "files/decode.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "files/cache_format.h"
#include "files/decoder_setup.h"
#include "files/file_layer.h"
#include "files/platform_reader.h"
#include "miniaudio.h"

namespace quavora {
namespace {

constexpr ma_uint64 kBuiltInBlock = 16384;
constexpr long long kPlatformBlock = 8192;

// The cache file under its temporary name. Removed unless finish() succeeds
// and moves it into place, so no failure leaves a part file behind.
class PartFile {
public:
    explicit PartFile(std::string destination) : destination_(std::move(destination)), path_(destination_ + ".part") {}
    ~PartFile() {
        if (file_ != nullptr) std::fclose(file_);
        if (created_ && !placed_) removeFile(path_.c_str());
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    bool create() {
        file_ = openFile(path_.c_str(), "wb");
        created_ = file_ != nullptr;
        return created_;
    }

    void write(const void* data, size_t bytes) {
        if (writeFailed_ || bytes == 0) return;
        if (std::fwrite(data, 1, bytes, file_) != bytes) writeFailed_ = true;
    }
    bool writeFailed() const { return writeFailed_; }

    void writeHeader(uint32_t rate, uint32_t channels, uint32_t frames) {
        unsigned char bytes[kCacheHeaderBytes];
        formatCacheHeader(bytes, CacheHeader{rate, channels, frames});
        write(bytes, sizeof bytes);
    }

    // Rewrites the header at the start, closes the file and, when the decode
    // succeeded, moves it to the destination.
    int finish(uint32_t rate, uint32_t channels, uint32_t frames, bool readFailed, unsigned long long written) {
        if (std::fseek(file_, 0, SEEK_SET) != 0) writeFailed_ = true;
        writeHeader(rate, channels, frames);
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        // A failed write is reported like a failed close: the file is incomplete.
        if (!closed || writeFailed_) return kDecodeCannotWrite;
        if (readFailed) return kDecodeReadFailed;
        if (written == 0) return kDecodeNoAudio;
        if (!replaceFile(path_.c_str(), destination_.c_str())) return kDecodeCannotReplace;
        placed_ = true;
        return kDecodeOk;
    }

private:
    std::string destination_;
    std::string path_;
    FILE* file_ = nullptr;
    bool created_ = false;
    bool placed_ = false;
    bool writeFailed_ = false;
};

// Path A: miniaudio's own decoders (WAV, FLAC, MP3), signed 16-bit out.
// The MP3 decoder already drops the Xing/Info frame, the encoder delay and
// the end padding that the gapless tag announces, so the frames it delivers
// are the encoder's input and are stored as they come.
int decodeBuiltIn(ma_decoder& decoder, const std::string& destination, void (*progress)(void*, float), void* user) {
    struct DecoderGuard {
        ma_decoder* d;
        ~DecoderGuard() { ma_decoder_uninit(d); }
    } guard{&decoder};
    const ma_uint32 n = decoder.outputChannels;
    const ma_uint32 rate = decoder.outputSampleRate;
    const uint32_t stored = n == 1 ? 1 : 2;
    ma_uint64 length = 0;
    if (progress != nullptr && ma_decoder_get_length_in_pcm_frames(&decoder, &length) != MA_SUCCESS) length = 0;

    PartFile part(destination);
    if (!part.create()) return kDecodeCannotCreate;
    part.writeHeader(rate, stored, 0);

    std::vector<int16_t> buffer(static_cast<size_t>(n) * kBuiltInBlock);
    unsigned long long total = 0;
    bool readFailed = false;
    while (!part.writeFailed()) {
        ma_uint64 got = 0;
        const ma_result r = ma_decoder_read_pcm_frames(&decoder, buffer.data(), kBuiltInBlock, &got);
        if (got == 0) break;  // the end, with or without an error
        if (n >= 3) {
            // Only channels 0 and 1 are kept; the others are dropped, not mixed.
            for (ma_uint64 f = 0; f < got; ++f) {
                buffer[2 * f] = buffer[n * f];
                buffer[2 * f + 1] = buffer[n * f + 1];
            }
        }
        part.write(buffer.data(), static_cast<size_t>(got) * stored * sizeof(int16_t));
        total += got;
        if (progress != nullptr && length != 0) progress(user, static_cast<float>(double(total) / double(length)));
        if (r == MA_AT_END) break;
        if (r != MA_SUCCESS) {
            readFailed = true;
            break;
        }
    }
    return part.finish(rate, stored, static_cast<uint32_t>(total), readFailed, total);
}

// Path B: the platform reader, converted by miniaudio to signed 16-bit at the
// output rate, mono for a mono file and a stereo mixdown for anything else.
int decodePlatform(PlatformReader& reader, const std::string& destination, int rate, void (*progress)(void*, float),
                   void* user) {
    const int n = reader.channels();
    const int rateIn = reader.sampleRate();
    if (n < 1 || rateIn < 1) return kDecodeCannotOpen;
    const int rateOut = rate > 0 ? rate : rateIn;
    const uint32_t stored = n <= 1 ? 1 : 2;

    ma_data_converter_config config =
        ma_data_converter_config_init(ma_format_f32, ma_format_s16, static_cast<ma_uint32>(n), stored,
                                      static_cast<ma_uint32>(rateIn), static_cast<ma_uint32>(rateOut));
    config.resampling.linear.lpfOrder = 8;
    ma_data_converter converter;
    if (ma_data_converter_init(&config, nullptr, &converter) != MA_SUCCESS) return kDecodeCannotOpen;
    struct ConverterGuard {
        ma_data_converter* c;
        ~ConverterGuard() { ma_data_converter_uninit(c, nullptr); }
    } guard{&converter};

    PartFile part(destination);
    if (!part.create()) return kDecodeCannotCreate;
    part.writeHeader(static_cast<uint32_t>(rateOut), stored, 0);

    const long long capacity = kPlatformBlock * rateOut / rateIn + 64;
    std::vector<float> in(static_cast<size_t>(kPlatformBlock) * n);
    std::vector<int16_t> out(static_cast<size_t>(capacity) * stored);
    const long long length = reader.lengthFrames();
    unsigned long long total = 0;
    long long readSoFar = 0;
    bool failed = false;
    while (!failed && !part.writeFailed()) {
        const long long got = reader.read(in.data(), kPlatformBlock);
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) break;
        readSoFar += got;
        long long offset = 0;
        while (offset < got) {
            ma_uint64 frameCountIn = static_cast<ma_uint64>(got - offset);
            ma_uint64 frameCountOut = static_cast<ma_uint64>(capacity);
            if (ma_data_converter_process_pcm_frames(&converter, in.data() + offset * n, &frameCountIn, out.data(),
                                                     &frameCountOut) != MA_SUCCESS) {
                failed = true;
                break;
            }
            if (frameCountIn == 0 && frameCountOut == 0) break;  // the rest of the block is dropped
            part.write(out.data(), static_cast<size_t>(frameCountOut) * stored * sizeof(int16_t));
            total += frameCountOut;
            offset += static_cast<long long>(frameCountIn);
        }
        if (progress != nullptr && length > 0)
            progress(user, std::min(static_cast<float>(double(readSoFar) / double(length)), 1.0f));
    }
    return part.finish(static_cast<uint32_t>(rateOut), stored, static_cast<uint32_t>(total), failed, total);
}

}  // namespace

int decodeFile(char const* source, char const* destination, int rate, void (*progress)(void*, float), void* user) {
    if (source == nullptr || destination == nullptr) return kDecodeCannotOpen;
    try {
        const std::string dest(destination);
        prepareBuiltInDecoders();
        ma_decoder_config config = ma_decoder_config_init(ma_format_s16, 0, rate > 0 ? static_cast<ma_uint32>(rate) : 0);
        config.resampling.linear.lpfOrder = 8;
        ma_decoder decoder;
        if (ma_decoder_init_file(source, &config, &decoder) == MA_SUCCESS)
            return decodeBuiltIn(decoder, dest, progress, user);
        std::unique_ptr<PlatformReader> reader = openPlatformReader(source);
        if (!reader) return kDecodeCannotOpen;
        return decodePlatform(*reader, dest, rate, progress, user);
    } catch (const std::bad_alloc&) {
        // Out of memory (for instance an absurd output rate): the part file
        // has been removed on the way out.
        return kDecodeReadFailed;
    }
}

}  // namespace quavora
