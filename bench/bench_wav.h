// A mono 16-bit PCM WAV file of float samples, for the benches' inputs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// Writes a 44-byte RIFF header, then one little-endian int16 per sample. The helpers write the
// host's own byte order.
inline void writeMonoWav(const std::string& path, const std::vector<float>& x, uint32_t rate) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<uint32_t>(x.size() * 2);
    f.write("RIFF", 4);
    // The RIFF size counts everything after this field: 36 header bytes plus the data. For
    // example, 48000 samples give 36 + 96000.
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    // The byte rate is rate times 2 bytes per mono frame, matching the block align of 2 below.
    u32(rate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    for (float v : x) {
        // Each sample is clamped to [-1, 1], then scaled. So 0.5 becomes lround(16383.5) = 16384,
        // and -1 becomes -32767.
        const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        f.write(reinterpret_cast<const char*>(&s), 2);
    }
}

}  // namespace bench
