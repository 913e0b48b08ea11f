// Plain functions of the audio-file subsystem: decoding into the cache,
// waveform overviews and MP3 export.
#include "api/failure_result.h"
#include "api/qx.h"
#include "files/decode.h"
#include "files/mp3_writer.h"
#include "files/waveform.h"

extern "C" {

int qx_decode(const char* source, const char* destination, int rate) try {
    return quavora::decodeFile(source, destination, rate, nullptr, nullptr);
} QX_FAILS_WITH(-3)

int qx_waveform(const char* path, int valuesPerSecond, float* out, int capacity) try {
    return quavora::waveform(path, valuesPerSecond, out, capacity);
} QX_FAILS_WITH(0)

int qx_encode_mp3(const char* source, const char* destination, int bitRate, const char* libraryPath) try {
    return quavora::encodeMp3(source, destination, bitRate, libraryPath);
} QX_FAILS_WITH(-4)

}  // extern "C"
