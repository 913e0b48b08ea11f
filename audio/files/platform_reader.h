// Reader of audio files through the platform's own decoders, for the formats
// the built-in decoders do not read. Delivers interleaved 32-bit float frames
// at the file's own rate and channel count; callers do all conversion.
#pragma once

#include <cstddef>
#include <memory>

namespace quavora {

class PlatformReader {
public:
    virtual ~PlatformReader() = default;
    // Channel count of the file (at least 1).
    virtual int channels() const = 0;
    // The file's sample rate in Hz.
    virtual int sampleRate() const = 0;
    // Length in frames as the platform reports it, 0 when unknown.
    virtual long long lengthFrames() const = 0;
    // Reads up to frames interleaved frames; the count read, 0 at the end, -1 on error.
    virtual long long read(float* out, long long frames) = 0;
};

// An owned reader for the path, or none.
std::unique_ptr<PlatformReader> openPlatformReader(char const* path);

// File-type hint picked from a file's first bytes when the platform cannot
// open it from its path (the retry feeds it the bytes through callbacks).
enum class FileTypeHint { none, m4a, mp3, aacAdts, wave, aiff, aifc, caf, flac };
FileTypeHint typeHintFromBytes(unsigned char const* bytes, size_t count);

}  // namespace quavora
