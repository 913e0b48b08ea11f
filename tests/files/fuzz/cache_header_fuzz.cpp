// libFuzzer target: the cache file header and sample data as the waveform
// reads them, from a memory stream over the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "files/waveform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    float out[64];
    for (int valuesPerSecond : {1, 100, 48000}) {
        FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
        if (file == nullptr) return 0;
        const int n = quavora::waveformOf(file, valuesPerSecond, out, 64);
        std::fclose(file);
        if (n < 0 || n > 64) __builtin_trap();
        for (int i = 0; i < n; ++i)
            if (!(out[i] >= 0.0f && out[i] <= 1.0f)) __builtin_trap();
    }
    return 0;
}
