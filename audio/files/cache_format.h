// Decoded-audio cache file: a 16-byte little-endian header (magic "QPCM",
// rate, channels, frames) followed by interleaved signed 16-bit PCM. The file
// may hold more sample data than frames announces (trimmed end padding).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quavora {

constexpr size_t kCacheHeaderBytes = 16;

struct CacheHeader {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t frames = 0;
};

inline uint32_t readLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void writeLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// False when fewer than 16 bytes are given or the magic is not "QPCM".
inline bool parseCacheHeader(const unsigned char* bytes, size_t count, CacheHeader& out) {
    if (bytes == nullptr || count < kCacheHeaderBytes) return false;
    if (bytes[0] != 'Q' || bytes[1] != 'P' || bytes[2] != 'C' || bytes[3] != 'M') return false;
    out.rate = readLe32(bytes + 4);
    out.channels = readLe32(bytes + 8);
    out.frames = readLe32(bytes + 12);
    return true;
}

inline void formatCacheHeader(unsigned char (&out)[kCacheHeaderBytes], const CacheHeader& h) {
    out[0] = 'Q';
    out[1] = 'P';
    out[2] = 'C';
    out[3] = 'M';
    writeLe32(out + 4, h.rate);
    writeLe32(out + 8, h.channels);
    writeLe32(out + 12, h.frames);
}

}  // namespace quavora
