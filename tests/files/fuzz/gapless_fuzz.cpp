// libFuzzer target: the MP3 gapless tag reader on arbitrary bytes, as
// gaplessAt sees them (an optional ID3v2 tag, then up to 16384 bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "files/gapless.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* frames = data;
    size_t count = std::min<size_t>(size, 16384);
    const long long tag = quavora::id3v2Length(data, size);
    if (tag > 0) {
        if (static_cast<unsigned long long>(tag) >= size) return 0;
        frames = data + tag;
        count = std::min<size_t>(size - static_cast<size_t>(tag), 16384);
    }
    for (unsigned rate : {0u, 8000u, 48000u, 192000u}) {
        const quavora::GaplessInfo g = quavora::gaplessFromFrames(frames, count, rate);
        // Delay and padding are at most 4095 + one frame, scaled by at most 192000 / 8000.
        if (g.skip < 0 || g.padding < 0 || g.skip > 200000 || g.padding > 200000) __builtin_trap();
        if (g.rate == 0 && (g.skip != 0 || g.padding != 0)) __builtin_trap();
    }
    return 0;
}
