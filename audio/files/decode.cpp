#include "files/decode.h"

#include <algorithm>
#include <climits>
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
#include "base/limits.h"
#include "files/resampler.h"
#include "miniaudio.h"

namespace quavora {
namespace {

constexpr ma_uint64 kBuiltInBlock = 16384;
constexpr long long kPlatformBlock = 8192;
// The header counts frames in 32 bits: a longer source is refused rather than
// written under a count that wrapped.
constexpr unsigned long long kMostFrames = UINT32_MAX;

// The cache file under a temporary name of its own (TemporaryFile), so that
// decodes into one destination never share a file. Removed unless finish()
// succeeds and moves it into place, so no failure leaves it behind.
class PartFile {
public:
    explicit PartFile(std::string destination) : destination_(std::move(destination)) {}

    bool create() { return temporary_.create(destination_, "QPCM"); }

    void write(const void* data, size_t bytes) {
        if (writeFailed_ || bytes == 0) return;
        if (std::fwrite(data, 1, bytes, temporary_.file()) != bytes) writeFailed_ = true;
    }
    bool writeFailed() const { return writeFailed_; }

    // The first header goes to the file at once: a temporary file that begins
    // with the magic is recognised as ours if this decode dies.
    void writeHeader(uint32_t rate, uint32_t channels, uint32_t frames) {
        unsigned char bytes[kCacheHeaderBytes];
        formatCacheHeader(bytes, CacheHeader{rate, channels, frames});
        write(bytes, sizeof bytes);
        if (!writeFailed_ && std::fflush(temporary_.file()) != 0) writeFailed_ = true;
    }

    // Rewrites the header at the start, closes the file and, when the decode
    // succeeded, moves it to the destination.
    int finish(uint32_t rate, uint32_t channels, uint32_t frames, bool readFailed, unsigned long long written) {
        if (std::fseek(temporary_.file(), 0, SEEK_SET) != 0) writeFailed_ = true;
        writeHeader(rate, channels, frames);
        const bool closed = temporary_.close();
        // A failed write is reported like a failed close: the file is incomplete.
        if (!closed || writeFailed_) return kDecodeCannotWrite;
        if (readFailed) return kDecodeReadFailed;
        if (written == 0) return kDecodeNoAudio;
        if (!temporary_.moveIntoPlace()) return kDecodeCannotReplace;
        return kDecodeOk;
    }

private:
    std::string destination_;
    TemporaryFile temporary_;
    bool writeFailed_ = false;
};

struct DecoderGuard {
    ma_decoder* d;
    ~DecoderGuard() { ma_decoder_uninit(d); }
};

struct ConverterGuard {
    ma_data_converter* c;  // null when no converter was set up
    ~ConverterGuard() {
        if (c != nullptr) ma_data_converter_uninit(c, nullptr);
    }
};

// Keeps channels 0 and 1 of n-channel frames, in place; the others are
// dropped, not mixed.
template <typename T>
void keepFirstTwo(T* frames, ma_uint64 count, ma_uint32 n) {
    for (ma_uint64 f = 0; f < count; ++f) {
        frames[2 * f] = frames[n * f];
        frames[2 * f + 1] = frames[n * f + 1];
    }
}

// Path A at the source's own rate: miniaudio's decoders (WAV, FLAC, MP3) give
// signed 16-bit that is stored as it comes, so lossless sources are stored
// exactly. The MP3 decoder already drops the Xing/Info frame, the encoder
// delay and the end padding that the gapless tag announces, so the frames it
// delivers are the encoder's input.
int decodeBuiltIn(ma_decoder& decoder, const std::string& destination, void (*progress)(void*, float), void* user) {
    DecoderGuard guard{&decoder};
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
        if (got == 0) {
            // The end, unless the read failed: then the file is not complete.
            readFailed = (r != MA_SUCCESS && r != MA_AT_END) || builtInReadFailed(decoder);
            break;
        }
        if (n >= 3) keepFirstTwo(buffer.data(), got, n);
        part.write(buffer.data(), static_cast<size_t>(got) * stored * sizeof(int16_t));
        total += got;
        if (total > kMostFrames) {
            readFailed = true;
            break;
        }
        if (progress != nullptr && length != 0) progress(user, static_cast<float>(double(total) / double(length)));
        if (r == MA_AT_END) break;
        if (r != MA_SUCCESS) {
            readFailed = true;
            break;
        }
    }
    if (builtInReadFailed(decoder)) readFailed = true;
    return part.finish(rate, stored, static_cast<uint32_t>(total), readFailed, total);
}

// Path A at another rate: the decoder's signed 16-bit at the source's rate
// goes to the resampler as it is (the built-in decoders make 16-bit samples,
// so a float copy would only cost time), signed 16-bit out at the output rate.
int decodeBuiltInResampled(ma_decoder& decoder, const std::string& destination, int rateOut,
                           void (*progress)(void*, float), void* user) {
    DecoderGuard guard{&decoder};
    const ma_uint32 n = decoder.outputChannels;
    const uint32_t stored = n == 1 ? 1 : 2;
    Resampler resampler;
    if (!resampler.open(static_cast<int>(decoder.outputSampleRate), rateOut, static_cast<int>(stored),
                        Resampler::Output::s16, Resampler::Input::s16))
        return kDecodeCannotOpen;
    ma_uint64 length = 0;
    if (progress != nullptr && ma_decoder_get_length_in_pcm_frames(&decoder, &length) != MA_SUCCESS) length = 0;

    PartFile part(destination);
    if (!part.create()) return kDecodeCannotCreate;
    part.writeHeader(static_cast<uint32_t>(rateOut), stored, 0);

    unsigned long long total = 0;
    auto store = [&](const void* samples, size_t frames) {
        part.write(samples, frames * stored * sizeof(int16_t));
        total += frames;
        return !part.writeFailed() && total <= kMostFrames;
    };
    std::vector<int16_t> buffer(static_cast<size_t>(n) * kBuiltInBlock);
    unsigned long long read = 0;
    bool failed = false;
    bool ended = false;
    while (!part.writeFailed()) {
        ma_uint64 got = 0;
        const ma_result r = ma_decoder_read_pcm_frames(&decoder, buffer.data(), kBuiltInBlock, &got);
        if (got == 0) {
            failed = r != MA_SUCCESS && r != MA_AT_END;
            ended = !failed;
            break;
        }
        if (n >= 3) keepFirstTwo(buffer.data(), got, n);
        if (!resampler.push(buffer.data(), static_cast<size_t>(got), store)) {
            failed = true;
            break;
        }
        read += got;
        if (progress != nullptr && length != 0) progress(user, static_cast<float>(double(read) / double(length)));
        if (r == MA_AT_END) {
            ended = true;
            break;
        }
        if (r != MA_SUCCESS) {
            failed = true;
            break;
        }
    }
    // A failed read ends the decoder's data early, as if the file ended there.
    if (builtInReadFailed(decoder)) failed = true;
    if (ended && !failed && !part.writeFailed() && !resampler.finish(store)) failed = true;
    return part.finish(static_cast<uint32_t>(rateOut), stored, static_cast<uint32_t>(total), failed, total);
}

// Path B: the platform reader's float frames, mixed down to stereo when the
// file has more than two channels (miniaudio's channel converter) and
// resampled when the rates differ, signed 16-bit out.
int decodePlatform(PlatformReader& reader, const std::string& destination, int rate, void (*progress)(void*, float),
                   void* user) {
    const int n = reader.channels();
    const int rateIn = reader.sampleRate();
    if (n < 1 || rateIn < 1) return kDecodeCannotOpen;
    const int rateOut = rate > 0 ? rate : rateIn;
    const uint32_t stored = n <= 1 ? 1 : 2;
    const bool resample = rateOut != rateIn;
    // A length the container announces that cannot be counted is refused at once.
    if (reader.lengthFrames() > 0 &&
        static_cast<double>(reader.lengthFrames()) * rateOut / rateIn > static_cast<double>(kMostFrames))
        return kDecodeReadFailed;

    // Channel mixing and sample format at the file's rate: float for the
    // resampler, else signed 16-bit as stored.
    const bool mix = !resample || static_cast<uint32_t>(n) != stored;
    ma_data_converter converter;
    if (mix) {
        const ma_data_converter_config config =
            ma_data_converter_config_init(ma_format_f32, resample ? ma_format_f32 : ma_format_s16,
                                          static_cast<ma_uint32>(n), stored, static_cast<ma_uint32>(rateIn),
                                          static_cast<ma_uint32>(rateIn));
        if (ma_data_converter_init(&config, nullptr, &converter) != MA_SUCCESS) return kDecodeCannotOpen;
    }
    ConverterGuard converterGuard{mix ? &converter : nullptr};
    Resampler resampler;
    if (resample && !resampler.open(rateIn, rateOut, static_cast<int>(stored), Resampler::Output::s16))
        return kDecodeCannotOpen;

    PartFile part(destination);
    if (!part.create()) return kDecodeCannotCreate;
    part.writeHeader(static_cast<uint32_t>(rateOut), stored, 0);

    unsigned long long total = 0;
    auto store = [&](const void* samples, size_t frames) {
        part.write(samples, frames * stored * sizeof(int16_t));
        total += frames;
        return !part.writeFailed() && total <= kMostFrames;
    };
    std::vector<float> in(static_cast<size_t>(kPlatformBlock) * n);
    // The mixed block: float frames for the resampler or the stored samples.
    std::vector<float> mixed(mix ? static_cast<size_t>(kPlatformBlock) * stored : 0);
    const long long length = reader.lengthFrames();
    long long readSoFar = 0;
    bool failed = false;
    bool ended = false;
    while (!failed && !part.writeFailed()) {
        const long long got = reader.read(in.data(), kPlatformBlock);
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) {
            ended = true;
            break;
        }
        readSoFar += got;
        if (!mix) {
            failed = !resampler.push(in.data(), static_cast<size_t>(got), store);
        } else {
            long long offset = 0;
            while (offset < got && !failed && !part.writeFailed()) {
                ma_uint64 frameCountIn = static_cast<ma_uint64>(got - offset);
                ma_uint64 frameCountOut = static_cast<ma_uint64>(kPlatformBlock);
                if (ma_data_converter_process_pcm_frames(&converter, in.data() + offset * n, &frameCountIn,
                                                         mixed.data(), &frameCountOut) != MA_SUCCESS) {
                    failed = true;
                    break;
                }
                if (frameCountIn == 0 && frameCountOut == 0) break;  // the rest of the block is dropped
                if (resample) {
                    failed = !resampler.push(mixed.data(), static_cast<size_t>(frameCountOut), store);
                } else if (!store(mixed.data(), static_cast<size_t>(frameCountOut))) {
                    failed = !part.writeFailed();
                }
                offset += static_cast<long long>(frameCountIn);
            }
        }
        if (progress != nullptr && length > 0)
            progress(user, std::min(static_cast<float>(double(readSoFar) / double(length)), 1.0f));
    }
    if (resample && ended && !part.writeFailed() && !resampler.finish(store)) failed = true;
    return part.finish(static_cast<uint32_t>(rateOut), stored, static_cast<uint32_t>(total), failed, total);
}

// True when the file's first bytes name a container the built-in decoders do
// not read (MP4/M4A, CAF): the MP3 decoder's search for a frame header would
// otherwise scan the whole file before the platform reader takes it.
bool onlyPlatformReads(char const* path) {
    FILE* f = openFile(path, "rb");
    if (f == nullptr) return false;
    unsigned char head[16];
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const FileTypeHint hint = typeHintFromBytes(head, n);
    return hint == FileTypeHint::m4a || hint == FileTypeHint::caf;
}

}  // namespace

int decodeFile(char const* source, char const* destination, int rate, void (*progress)(void*, float), void* user) {
    if (source == nullptr || destination == nullptr) return kDecodeCannotOpen;
    // Decoding a file onto itself (under any spelling of its path, or through
    // a link) would replace the user's audio with the cache file.
    if (sameFile(source, destination)) return kDecodeCannotReplace;
    // The output rates the engine can play at (0 or less keeps the source's).
    if (rate > 0 && !limits::sampleRate(rate)) return kDecodeCannotOpen;
    try {
        const std::string dest(destination);
        // Signed 16-bit at the source's own rate, stored as it comes or
        // resampled when the rate must change.
        const ma_decoder_config config = ma_decoder_config_init(ma_format_s16, 0, 0);
        ma_decoder decoder;
        if (!onlyPlatformReads(source) && openBuiltInDecoder(source, config, decoder) == MA_SUCCESS) {
            if (rate < 1 || decoder.outputSampleRate == static_cast<ma_uint32>(rate))
                return decodeBuiltIn(decoder, dest, progress, user);
            return decodeBuiltInResampled(decoder, dest, rate, progress, user);
        }
        std::unique_ptr<PlatformReader> reader = openPlatformReader(source);
        if (!reader) return kDecodeCannotOpen;
        return decodePlatform(*reader, dest, rate, progress, user);
    } catch (const std::bad_alloc&) {
        // Out of memory: the part file has been removed on the way out.
        return kDecodeReadFailed;
    }
}

}  // namespace quavora
