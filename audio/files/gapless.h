// Reader of the MP3 gapless tag: the Xing/Info frame and the LAME (or Lavc)
// tag with the encoder delay and end padding.
#pragma once

#include <cstddef>

namespace quavora {

struct GaplessInfo {
    long long skip = 0;     // frames to drop at the start, at the output rate
    long long padding = 0;  // frames to leave out at the end, at the output rate
    unsigned int rate = 0;  // the MP3 stream's own rate; 0 when no usable tag was found
};

// Bytes taken by an ID3v2 tag at the start of bytes (header, body and footer
// when flagged), or 0 when the bytes do not begin with a tag.
long long id3v2Length(const unsigned char* bytes, size_t count);

// Finds the first Layer III frame header in bytes (the audio after any ID3v2
// tag) and reads its Xing/Info and LAME tags. outputRate 0 keeps the stream's rate.
GaplessInfo gaplessFromFrames(const unsigned char* bytes, size_t count, unsigned int outputRate);

// The gapless information of the file at path, for paths ending in ".mp3"
// (any case); all zero otherwise or when no tag is found.
GaplessInfo gaplessAt(char const* path, unsigned int outputRate);

}  // namespace quavora
