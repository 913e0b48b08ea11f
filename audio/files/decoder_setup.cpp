#include "files/decoder_setup.h"

#include <mutex>

#include "miniaudio.h"

namespace quavora {

void prepareBuiltInDecoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An open of a few bytes as FLAC fails, after the feature detection.
        static const unsigned char kNotFlac[8] = {};
        ma_decoder_config config = ma_decoder_config_init(ma_format_s16, 0, 0);
        config.encodingFormat = ma_encoding_format_flac;
        ma_decoder decoder;
        if (ma_decoder_init_memory(kNotFlac, sizeof kNotFlac, &config, &decoder) == MA_SUCCESS)
            ma_decoder_uninit(&decoder);
    });
}

}  // namespace quavora
