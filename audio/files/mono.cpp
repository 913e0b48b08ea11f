#include "files/mono.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "files/decoder_setup.h"
#include "files/platform_reader.h"
#include "miniaudio.h"

namespace quavora {
namespace {

constexpr long long kBlockFrames = 8192;

bool decodeMonoBuiltIn(ma_decoder& decoder, unsigned long long limit, std::vector<float>& samples) {
    // miniaudio's MP3 decoder drops the tag frame and the encoder delay that
    // the gapless tag announces itself (and the end padding with it), so the
    // samples start at the first frame of the encoder's input.
    try {
        samples.assign(static_cast<size_t>(limit), 0.0f);
    } catch (...) {
        ma_decoder_uninit(&decoder);
        throw;
    }
    ma_uint64 read = 0;
    if (limit > 0) ma_decoder_read_pcm_frames(&decoder, samples.data(), limit, &read);
    ma_decoder_uninit(&decoder);
    samples.resize(static_cast<size_t>(read));
    samples.shrink_to_fit();
    return read > 0;
}

bool decodeMonoPlatform(PlatformReader& reader, int rate, unsigned long long limit, std::vector<float>& samples) {
    const int channels = reader.channels();
    const int rateIn = reader.sampleRate();
    if (channels < 1 || rateIn < 1) return false;
    ma_data_converter_config config = ma_data_converter_config_init(
        ma_format_f32, ma_format_f32, static_cast<ma_uint32>(channels), 1, static_cast<ma_uint32>(rateIn),
        static_cast<ma_uint32>(rate));
    ma_data_converter converter;
    if (ma_data_converter_init(&config, nullptr, &converter) != MA_SUCCESS) return false;

    samples.clear();
    samples.reserve(static_cast<size_t>(limit));
    std::vector<float> in(static_cast<size_t>(kBlockFrames) * channels);
    const long long capacity = kBlockFrames * rate / rateIn + 64;
    std::vector<float> out(static_cast<size_t>(capacity));
    while (samples.size() < limit) {
        const long long got = reader.read(in.data(), kBlockFrames);
        if (got < 1) break;
        long long offset = 0;
        while (offset < got && samples.size() < limit) {
            ma_uint64 frameCountIn = static_cast<ma_uint64>(got - offset);
            ma_uint64 frameCountOut = static_cast<ma_uint64>(capacity);
            const ma_result r = ma_data_converter_process_pcm_frames(
                &converter, in.data() + offset * channels, &frameCountIn, out.data(), &frameCountOut);
            if (r != MA_SUCCESS || (frameCountIn == 0 && frameCountOut == 0)) break;
            const size_t room = static_cast<size_t>(limit) - samples.size();
            const size_t take = std::min(room, static_cast<size_t>(frameCountOut));
            samples.insert(samples.end(), out.begin(), out.begin() + static_cast<long>(take));
            offset += static_cast<long long>(frameCountIn);
        }
    }
    ma_data_converter_uninit(&converter, nullptr);
    return !samples.empty();
}

}  // namespace

bool decodeMono(char const* path, int rate, double maxSeconds, std::vector<float>& samples) {
    if (path == nullptr || rate < 1 || !(maxSeconds > 0.0)) return false;
    const double limitValue = static_cast<double>(rate) * maxSeconds;
    // A limit no vector can hold is a bad argument, not a reason to abort.
    if (!(limitValue < static_cast<double>(samples.max_size()))) return false;
    const auto limit = static_cast<unsigned long long>(limitValue);
    try {
        prepareBuiltInDecoders();
        ma_decoder_config config = ma_decoder_config_init(ma_format_f32, 1, static_cast<ma_uint32>(rate));
        ma_decoder decoder;
        if (ma_decoder_init_file(path, &config, &decoder) == MA_SUCCESS)
            return decodeMonoBuiltIn(decoder, limit, samples);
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
