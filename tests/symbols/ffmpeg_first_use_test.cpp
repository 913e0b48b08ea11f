// The library opens FFmpeg only when a caller first needs it: loading the
// library and decoding the formats its own decoders read leave FFmpeg's
// libraries out of the process; decoding an M4A file brings them in and works.
#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool mapped(const char* name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

// Half a second of a 440 Hz stereo tone, 16-bit at 44100 Hz.
void writeWave(const std::string& path) {
    const int rate = 44100, frames = rate / 2;
    std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / rate));
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(samples.data()), data);
}

TEST(FfmpegFirstUse, LoadedOnlyWhenAFormatNeedsIt) {
    ASSERT_FALSE(mapped("libavformat.so")) << "the test itself must not link FFmpeg";
    void* library = dlopen(QX_AUDIO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto decode = reinterpret_cast<int (*)(const char*, const char*, int)>(dlsym(library, "qx_decode"));
    ASSERT_NE(decode, nullptr);
    EXPECT_FALSE(mapped("libavformat.so"));
    EXPECT_FALSE(mapped("libavcodec.so"));

    char folder[] = "/tmp/qx-ffmpeg-first-use-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string wave = std::string(folder) + "/tone.wav";
    const std::string m4a = std::string(folder) + "/tone.m4a";
    writeWave(wave);
    EXPECT_EQ(decode(wave.c_str(), (std::string(folder) + "/wave.cache").c_str(), 48000), 0);
    EXPECT_FALSE(mapped("libavformat.so")) << "a WAV decode loaded FFmpeg";

    const std::string encode = "ffmpeg -nostdin -loglevel error -y -i '" + wave + "' -c:a aac '" + m4a + "'";
    ASSERT_EQ(std::system(encode.c_str()), 0);
    EXPECT_EQ(decode(m4a.c_str(), (std::string(folder) + "/m4a.cache").c_str(), 48000), 0);
    EXPECT_TRUE(mapped("libavformat.so"));
    EXPECT_TRUE(mapped("libavcodec.so"));

    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

}  // namespace
