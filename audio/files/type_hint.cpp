/*
 * Guesses a file's format from its first n bytes by testing signatures in a fixed order; a null
 * buffer, too few bytes or no match gives none.
 */
#include <cstring>

#include "files/platform_reader.h"

namespace quavora {

FileTypeHint typeHintFromBytes(unsigned char const* b, size_t n) {
    if (b == nullptr) return FileTypeHint::none;
    auto is = [&](size_t at, const char* tag) { return std::memcmp(b + at, tag, std::strlen(tag)) == 0; };
    // The ftyp tag sits at offset 4, after the box size.
    if (n >= 12 && is(4, "ftyp")) return FileTypeHint::m4a;
    if (n >= 3 && is(0, "ID3")) return FileTypeHint::mp3;
    // Eleven set sync bits start an MPEG frame; zero layer bits mean ADTS AAC, any other layer
    // MP3.
    if (n >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0)
        return (b[1] & 0x06) == 0 ? FileTypeHint::aacAdts : FileTypeHint::mp3;
    if (n >= 12 && is(0, "RIFF") && is(8, "WAVE")) return FileTypeHint::wave;
    if (n >= 12 && is(0, "FORM")) return is(8, "AIFC") ? FileTypeHint::aifc : FileTypeHint::aiff;
    if (n >= 4 && is(0, "caff")) return FileTypeHint::caf;
    if (n >= 4 && is(0, "fLaC")) return FileTypeHint::flac;
    return FileTypeHint::none;
}

}  // namespace quavora
