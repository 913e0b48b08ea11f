/*
 * Reads the encoder delay and end padding that an MP3 file announces, so playback can cut them
 * off. gaplessAt reads the first bytes of a ".mp3" file and skips any ID3v2 tag with id3v2Length.
 * gaplessFromFrames then finds the first Layer III frame header, reads its Xing/Info tag and the
 * LAME or Lavc tag after it, and rescales the counts to the output rate. Each failure yields an
 * all-zero GaplessInfo.
 */
#include "files/gapless.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "files/file_layer.h"

namespace quavora {
namespace {

// Bytes read for the probe, both at the file start and again after an ID3v2 tag.
constexpr size_t kProbeBytes = 16384;

bool endsWithMp3(const char* path) {
    const size_t n = std::strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".mp3") == 0;
}

}  // namespace

// The tag size is a syncsafe integer: each of bytes 6 to 9 gives 7 bits. For example, 00 00 02 01
// gives 2 << 7 | 1 = 257, so the total is 267 bytes, or 277 with the footer flag (0x10 in byte 5).
long long id3v2Length(const unsigned char* b, size_t n) {
    if (b == nullptr || n < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
    const long long size = (static_cast<long long>(b[6] & 0x7F) << 21) | ((b[7] & 0x7F) << 14) |
                           ((b[8] & 0x7F) << 7) | (b[9] & 0x7F);
    return size + ((b[5] & 0x10) != 0 ? 20 : 10);
}

GaplessInfo gaplessFromFrames(const unsigned char* b, size_t n, unsigned int outputRate) {
    GaplessInfo info;
    if (b == nullptr || n < 5) return info;

    // First MPEG audio Layer III frame header.
    size_t i = 0;
    bool found = false;
    // Candidates with a reserved version, a layer other than III, bitrate index 0 or 15, or a
    // reserved rate index are skipped. This lets a stray 0xFF 0xE0 pattern in the data not count
    // as a header.
    for (; i + 5 <= n; ++i) {
        if (b[i] != 0xFF || b[i + 1] < 0xE0) continue;
        if ((b[i + 1] & 0x06) != 0x02) continue;
        if (((b[i + 1] >> 3) & 3) == 1) continue;
        const int bitrate = b[i + 2] >> 4;
        if (bitrate == 0 || bitrate == 15) continue;
        if (((b[i + 2] >> 2) & 3) == 3) continue;
        found = true;
        break;
    }
    if (!found) return info;

    const int version = (b[i + 1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const bool mpeg1 = version == 3;
    const bool mono = (b[i + 3] >> 6) == 3;
    const size_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    // The tag follows the 4-byte header, 2 CRC bytes when the protection bit is 0, and the side
    // information. For an MPEG-1 stereo frame without CRC, this puts the tag at i + 36.
    const size_t tag = i + 4 + ((b[i + 1] & 1) == 0 ? 2 : 0) + sideInfo;
    if (tag + 8 > n) return info;
    if (std::memcmp(b + tag, "Xing", 4) != 0 && std::memcmp(b + tag, "Info", 4) != 0) return info;

    static const unsigned int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    const int rateIndex = (b[i + 2] >> 2) & 3;
    info.rate = kRates[mpeg1 ? 0 : version == 2 ? 1 : 2][rateIndex];
    const long long samplesPerFrame = mpeg1 ? 1152 : 576;
    info.skip = samplesPerFrame;
    info.padding = 0;

    const unsigned char flags = b[tag + 7];
    // The Xing flags (low byte of the big-endian flag word) say which optional fields precede the
    // encoder tag: frame count 4, byte count 4, TOC 100, quality 4.
    const size_t fields = ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
    const size_t lame = tag + 8 + fields;
    if (lame + 24 <= n && (std::memcmp(b + lame, "LAME", 4) == 0 || std::memcmp(b + lame, "Lav", 3) == 0)) {
        // Delay and padding are two 12-bit values packed in three bytes. Bytes 24 3C 01 give delay
        // 0x243 = 579 and padding 0xC01 = 3073.
        const long long delay = (static_cast<long long>(b[lame + 21]) << 4) | (b[lame + 22] >> 4);
        const long long pad = (static_cast<long long>(b[lame + 22] & 0x0F) << 8) | b[lame + 23];
        info.skip = samplesPerFrame + delay + 529;
        info.padding = pad >= 529 ? pad - 529 : 0;
    }

    // The unsigned product avoids signed overflow, and the division truncates. A skip of 1105 at
    // 44100 becomes 1105 × 48000 / 44100 = 1202 at 48000.
    if (outputRate != 0 && outputRate != info.rate && info.rate >= 1) {
        info.skip = static_cast<long long>(static_cast<unsigned long long>(info.skip) * outputRate / info.rate);
        info.padding = static_cast<long long>(static_cast<unsigned long long>(info.padding) * outputRate / info.rate);
    }
    return info;
}

GaplessInfo gaplessAt(char const* path, unsigned int outputRate) {
    if (path == nullptr || !endsWithMp3(path)) return {};
    FILE* file = openFile(path, "rb");
    if (file == nullptr) return {};
    std::vector<unsigned char> buffer(kProbeBytes, 0);
    size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    // The second read replaces n; if the seek fails, n becomes 0 and the result is all zero.
    if (const long long tag = id3v2Length(buffer.data(), n); tag > 0) {
        // The first Layer III frame follows the ID3v2 tag.
        std::fill(buffer.begin(), buffer.end(), 0);
        n = fseeko(file, tag, SEEK_SET) == 0 ? std::fread(buffer.data(), 1, buffer.size(), file) : 0;
    }
    std::fclose(file);
    // Fewer than 5 bytes cannot hold a frame header.
    if (n < 5) return {};
    return gaplessFromFrames(buffer.data(), n, outputRate);
}

}  // namespace quavora
