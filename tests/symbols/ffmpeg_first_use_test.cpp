// The library opens FFmpeg only when a caller first needs it: loading the
// library and decoding the formats its own decoders read leave FFmpeg's
// libraries out of the process; decoding an M4A file brings them in and works.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

bool mapped(const char* name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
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
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + wave + "' synth 0.5 sine 440 vol 0.25").c_str()), 0);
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
