// Audio fixtures made at test time with sox, lame and ffmpeg, and readers for
// what the tests compare against.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files/cache_format.h"
#include "support/test_util.h"

namespace fixtures {

using qxtest::quote;
using qxtest::sh;

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Cache {
    bool valid = false;
    quavora::CacheHeader header;
    std::vector<int16_t> samples;  // everything after the header
};

inline Cache readCache(const std::string& path) {
    Cache c;
    const auto bytes = readBytes(path);
    if (!quavora::parseCacheHeader(bytes.data(), bytes.size(), c.header)) return c;
    c.valid = true;
    c.samples.resize((bytes.size() - quavora::kCacheHeaderBytes) / 2);
    for (size_t i = 0; i < c.samples.size(); ++i)
        c.samples[i] = static_cast<int16_t>(bytes[16 + 2 * i] | bytes[17 + 2 * i] << 8);
    return c;
}

// FFmpeg's own decoding of a file to interleaved signed 16-bit samples.
inline std::vector<int16_t> ffmpegS16(const std::string& path, const std::string& scratch, int channels,
                                      int rate = 0) {
    std::string cmd = "ffmpeg -v error -y -i " + quote(path) + " -ac " + std::to_string(channels);
    if (rate > 0) cmd += " -ar " + std::to_string(rate);
    cmd += " -f s16le " + quote(scratch);
    std::vector<int16_t> out;
    if (!sh(cmd)) return out;
    const auto bytes = readBytes(scratch);
    out.resize(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return out;
}

// Number of MPEG audio packets FFmpeg's demuxer finds (the Xing/Info frame
// is not one of them).
inline long long ffprobePackets(const std::string& path, const std::string& scratch) {
    if (!sh("ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets -of csv=p=0 " +
            quote(path) + " > " + quote(scratch)))
        return -1;
    const auto bytes = readBytes(scratch);
    return std::stoll(std::string(bytes.begin(), bytes.end()));
}

// Number of temporary files (name ending ".part") in the folder of a path.
inline int temporariesBeside(const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    int n = 0;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
        const std::string name = entry.path().filename().string();
        n += name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
    }
    return n;
}

// Largest absolute difference of two sample runs over their common length.
inline int maxDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

}  // namespace fixtures
