/*
 * Decodes an audio file to mono float samples at a requested rate, capped at rate × maxSeconds
 * samples. decodeMono checks the arguments and computes the cap, then tries the built-in miniaudio
 * decoder, set to one channel at the file's rate. When that decoder does not open, it falls back
 * to a platform reader. The built-in path mixes in the decoder. The platform path mixes with a
 * miniaudio data converter. Either path resamples through Resampler when the rates differ, with
 * Appender filling the vector up to the cap. A bad_alloc or length_error clears the vector and
 * returns false.
 */
#include "files/mono.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "files/decoder_setup.h"
#include "files/platform_reader.h"
#include "files/resampler.h"
#include "miniaudio.h"

namespace quavora {
namespace {

constexpr long long kBlockFrames = 8192;

// Appends resampled samples to the vector, never past the limit; false once
// it is full, which stops the resampler.
struct Appender {
    std::vector<float>& samples;
    size_t limit;
    bool operator()(const void* data, size_t frames) {
        const auto* s = static_cast<const float*>(data);
        // Every caller stops once size reaches limit, so limit - size never underflows. The
        // returned false then ends the resampler's output for this push.
        const size_t take = std::min(limit - samples.size(), frames);
        samples.insert(samples.end(), s, s + take);
        return samples.size() < limit;
    }
};

bool decodeMonoBuiltIn(ma_decoder& decoder, int rate, unsigned long long limit, std::vector<float>& samples) {
    // miniaudio's MP3 decoder drops the tag frame and the encoder delay that
    // the gapless tag announces itself (and the end padding with it), so the
    // samples start at the first frame of the encoder's input.
    struct Guard {
        // Uninitialises the decoder on every return; the caller hands ownership of it here.
        ma_decoder* d;
        ~Guard() { ma_decoder_uninit(d); }
    } guard{&decoder};
    // At the same rate, the vector is sized to the whole cap first, then cut to what was read. A
    // 30 s cap at 44100 allocates 1,323,000 floats even for a short file.
    if (decoder.outputSampleRate == static_cast<ma_uint32>(rate)) {
        samples.assign(static_cast<size_t>(limit), 0.0f);
        ma_uint64 read = 0;
        if (limit > 0) ma_decoder_read_pcm_frames(&decoder, samples.data(), limit, &read);
        samples.resize(static_cast<size_t>(read));
        samples.shrink_to_fit();
        return read > 0;
    }
    // At another rate: float at the file's rate through the resampler.
    samples.clear();
    Resampler resampler;
    if (!resampler.open(static_cast<int>(decoder.outputSampleRate), rate, 1, Resampler::Output::f32)) return false;
    samples.reserve(static_cast<size_t>(limit));
    Appender append{samples, static_cast<size_t>(limit)};
    std::vector<float> block(static_cast<size_t>(kBlockFrames));
    bool ended = false;
    // A push stopped by a full vector breaks with ended false, so no tail is flushed. A read error
    // other than MA_AT_END also leaves ended false.
    while (samples.size() < limit) {
        ma_uint64 got = 0;
        const ma_result r = ma_decoder_read_pcm_frames(&decoder, block.data(), kBlockFrames, &got);
        if (got == 0 || !resampler.push(block.data(), static_cast<size_t>(got), append)) {
            ended = got == 0;
            break;
        }
        if (r != MA_SUCCESS) {
            ended = r == MA_AT_END;
            break;
        }
    }
    // The resampler's buffered tail is flushed only after a clean end, and only while room is
    // left.
    if (ended && samples.size() < limit) resampler.finish(append);
    samples.shrink_to_fit();
    return !samples.empty();
}

bool decodeMonoPlatform(PlatformReader& reader, int rate, unsigned long long limit, std::vector<float>& samples) {
    const int channels = reader.channels();
    const int rateIn = reader.sampleRate();
    if (channels < 1 || rateIn < 1) return false;
    // One channel at the file's rate (miniaudio's channel mixing), then the
    // resampler when the rates differ.
    ma_data_converter converter;
    // A single-channel reader skips the converter, so it is never initialised; the guard then
    // holds null and does nothing.
    const bool mix = channels > 1;
    if (mix) {
        const ma_data_converter_config config =
            ma_data_converter_config_init(ma_format_f32, ma_format_f32, static_cast<ma_uint32>(channels), 1,
                                          static_cast<ma_uint32>(rateIn), static_cast<ma_uint32>(rateIn));
        if (ma_data_converter_init(&config, nullptr, &converter) != MA_SUCCESS) return false;
    }
    struct Guard {
        ma_data_converter* c;
        ~Guard() {
            if (c != nullptr) ma_data_converter_uninit(c, nullptr);
        }
    } guard{mix ? &converter : nullptr};
    const bool resample = rate != rateIn;
    Resampler resampler;
    if (resample && !resampler.open(rateIn, rate, 1, Resampler::Output::f32)) return false;

    samples.clear();
    samples.reserve(static_cast<size_t>(limit));
    Appender append{samples, static_cast<size_t>(limit)};
    auto deliver = [&](const float* mono, size_t frames) {
        // With resampling, the push alone would not show that the vector just filled, so the size
        // is checked as well.
        if (resample) return resampler.push(mono, frames, append) && samples.size() < limit;
        return append(mono, frames);
    };
    std::vector<float> in(static_cast<size_t>(kBlockFrames) * channels);
    std::vector<float> out(mix ? static_cast<size_t>(kBlockFrames) : 0);
    bool ended = false;
    while (samples.size() < limit) {
        // A negative count is a read failure: ended stays false and no tail is flushed.
        const long long got = reader.read(in.data(), kBlockFrames);
        if (got < 1) {
            ended = got == 0;
            break;
        }
        if (!mix) {
            deliver(in.data(), static_cast<size_t>(got));
            continue;
        }
        long long offset = 0;
        // The converter may consume only part of the block, so offset advances by the frames
        // actually taken. A step that consumes and produces nothing stops the inner loop, which
        // prevents spinning.
        while (offset < got && samples.size() < limit) {
            ma_uint64 frameCountIn = static_cast<ma_uint64>(got - offset);
            ma_uint64 frameCountOut = static_cast<ma_uint64>(kBlockFrames);
            const ma_result r = ma_data_converter_process_pcm_frames(
                &converter, in.data() + offset * channels, &frameCountIn, out.data(), &frameCountOut);
            if (r != MA_SUCCESS || (frameCountIn == 0 && frameCountOut == 0)) break;
            if (!deliver(out.data(), static_cast<size_t>(frameCountOut))) break;
            offset += static_cast<long long>(frameCountIn);
        }
    }
    if (resample && ended && samples.size() < limit) resampler.finish(append);
    return !samples.empty();
}

}  // namespace

bool decodeMono(char const* path, int rate, double maxSeconds, std::vector<float>& samples) {
    // The negated comparison also rejects a NaN maxSeconds.
    if (path == nullptr || rate < 1 || !(maxSeconds > 0.0)) return false;
    const double limitValue = static_cast<double>(rate) * maxSeconds;
    // A limit no vector can hold is a bad argument, not a reason to abort.
    if (!(limitValue < static_cast<double>(samples.max_size()))) return false;
    const auto limit = static_cast<unsigned long long>(limitValue);
    try {
        // One channel (the decoder's own mixing) at the file's own rate.
        const ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 1, 0);
        ma_decoder decoder;
        // On success the built-in path owns the decoder and uninitialises it.
        if (openBuiltInDecoder(path, config, decoder) == MA_SUCCESS)
            return decodeMonoBuiltIn(decoder, rate, limit, samples);
        std::unique_ptr<PlatformReader> reader = openPlatformReader(path);
        if (!reader) return false;
        return decodeMonoPlatform(*reader, rate, limit, samples);
    } catch (const std::bad_alloc&) {
        samples.clear();
        return false;
    } catch (const std::length_error&) {
        samples.clear();
        return false;
    }
}

}  // namespace quavora
