// Decoding of an audio file into a decoded-audio cache file (cache_format.h).
#pragma once

namespace quavora {

// Result codes of decodeFile.
enum DecodeResult : int {
    kDecodeOk = 0,
    kDecodeCannotOpen = -1,     // no decoder opens the source, or no converter
    kDecodeCannotCreate = -2,   // the part file cannot be created
    kDecodeReadFailed = -3,     // a read or conversion failed while decoding
    kDecodeCannotWrite = -4,    // writing or closing the part file failed
    kDecodeNoAudio = -5,        // no audio frames were produced
    kDecodeCannotReplace = -6,  // the part file could not be moved into place
};

// Decodes source into a cache file at destination, at rate (0 or negative:
// the source's rate). The file is written as destination + ".part" and moved
// into place only when complete; on any failure nothing is left behind and an
// existing destination is untouched. progress (may be null) is called with
// the fraction done.
int decodeFile(char const* source, char const* destination, int rate, void (*progress)(void*, float),
               void* user);

}  // namespace quavora
