// Plain functions of the audio-file subsystem: decoding into the cache,
// waveform overviews and MP3 export.
#include "api/qx.h"
#include "files/decode.h"
#include "files/mp3_writer.h"
#include "files/waveform.h"

extern "C" {

int qx_decode(const char* source, const char* destination, int rate) {
    return quavora::decodeFile(source, destination, rate, nullptr, nullptr);
}

int qx_waveform(const char* path, int valuesPerSecond, float* out, int capacity) {
    return quavora::waveform(path, valuesPerSecond, out, capacity);
}

int qx_encode_mp3(const char* source, const char* destination, int bitRate, const char* libraryPath) {
    return quavora::encodeMp3(source, destination, bitRate, libraryPath);
}

}  // extern "C"
