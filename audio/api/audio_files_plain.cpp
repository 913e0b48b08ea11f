// Plain functions of the audio-file subsystem: decoding into the cache and
// waveform overviews.
#include "api/qx.h"
#include "files/decode.h"
#include "files/waveform.h"

extern "C" {

int qx_decode(const char* source, const char* destination, int rate) {
    return quavora::decodeFile(source, destination, rate, nullptr, nullptr);
}

int qx_waveform(const char* path, int valuesPerSecond, float* out, int capacity) {
    return quavora::waveform(path, valuesPerSecond, out, capacity);
}

}  // extern "C"
