// decodeMono: length limits, gapless start of MP3s, the platform reader path
// and what happens to the vector on failure.
#include <gtest/gtest.h>

#include <cmath>

#include "files/mono.h"
#include "fixtures.h"

using namespace fixtures;

// A 2 s file with a 5 s limit gives 2 s; a 10 s file exactly 5 s; at another
// rate the limit counts output samples.
TEST(DecodeMono, LimitsAndRates) {
    qxtest::TempDir dir("mono");
    const std::string two = dir.file("two.wav");
    const std::string ten = dir.file("ten.wav");
    ASSERT_TRUE(sh("sox -r 44100 -n -c 2 -b 16 " + quote(two) + " synth 2 sine 440 vol 0.5"));
    ASSERT_TRUE(sh("sox -r 44100 -n -c 1 -b 16 " + quote(ten) + " synth 10 sine 440 vol 0.5"));
    std::vector<float> s;
    ASSERT_TRUE(quavora::decodeMono(two.c_str(), 44100, 5.0, s));
    EXPECT_EQ(s.size(), 88200u);
    ASSERT_TRUE(quavora::decodeMono(ten.c_str(), 44100, 5.0, s));
    EXPECT_EQ(s.size(), 220500u);
    ASSERT_TRUE(quavora::decodeMono(ten.c_str(), 48000, 5.0, s));
    EXPECT_EQ(s.size(), 240000u);
    float peak = 0;
    for (float v : s) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.5f, 0.02f);
}

// An MP3 with a LAME tag starts at the encoder's first input sample: a
// click placed at sample 1000 of the source lands at sample 1000.
TEST(DecodeMono, Mp3StartsAfterEncoderDelay) {
    qxtest::TempDir dir("mono-mp3");
    const std::string wav = dir.file("click.wav");
    ASSERT_TRUE(sh("sox -r 44100 -n -c 1 -b 16 " + quote(dir.file("silence.wav")) + " trim 0 1000s"));
    ASSERT_TRUE(sh("sox -r 44100 -n -c 1 -b 16 " + quote(dir.file("tone.wav")) + " synth 20000s square 441 vol 0.8"));
    ASSERT_TRUE(sh("sox " + quote(dir.file("silence.wav")) + " " + quote(dir.file("tone.wav")) + " " + quote(wav)));
    const std::string mp3 = dir.file("click.mp3");
    ASSERT_TRUE(sh("lame --quiet -m m -b 192 " + quote(wav) + " " + quote(mp3)));
    std::vector<float> s;
    ASSERT_TRUE(quavora::decodeMono(mp3.c_str(), 44100, 5.0, s));
    EXPECT_EQ(s.size(), 21000u);
    // Silence before the onset, the square wave right after it.
    float before = 0;
    float after = 0;
    for (int i = 0; i < 980; ++i) before = std::max(before, std::fabs(s[i]));
    for (int i = 1000; i < 1040; ++i) after = std::max(after, std::fabs(s[i]));
    EXPECT_LT(before, 0.05f);
    EXPECT_GT(after, 0.5f);
}

// Formats only FFmpeg reads go through the platform reader and a converter
// to one channel at the requested rate.
TEST(DecodeMono, PlatformReaderPath) {
    qxtest::TempDir dir("mono-platform");
    const std::string wav = dir.file("a.wav");
    ASSERT_TRUE(sh("sox -r 44100 -n -c 2 -b 16 " + quote(wav) + " synth 3 sine 440 vol 0.5"));
    const std::string m4a = dir.file("a.m4a");
    ASSERT_TRUE(sh("ffmpeg -v error -y -i " + quote(wav) + " -c:a aac " + quote(m4a)));
    std::vector<float> s;
    ASSERT_TRUE(quavora::decodeMono(m4a.c_str(), 48000, 2.0, s));
    EXPECT_EQ(s.size(), 96000u);
    ASSERT_TRUE(quavora::decodeMono(m4a.c_str(), 48000, 10.0, s));
    EXPECT_NEAR(s.size() / 48000.0, 3.0, 0.06);
    float peak = 0;
    for (float v : s) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.5f, 0.05f);
}

// When nothing opens the file, or the arguments are unusable, the vector is
// left as it was.
TEST(DecodeMono, FailureLeavesVector) {
    qxtest::TempDir dir("mono-fail");
    writeBytes(dir.file("junk.mp3"), std::vector<unsigned char>(3000, 'j'));
    const std::string wav = dir.file("a.wav");
    ASSERT_TRUE(sh("sox -r 8000 -n -c 1 -b 16 " + quote(wav) + " synth 1 sine 440"));
    std::vector<float> s = {1.0f, 2.0f};
    EXPECT_FALSE(quavora::decodeMono(dir.file("missing.wav").c_str(), 44100, 5.0, s));
    EXPECT_FALSE(quavora::decodeMono(dir.file("junk.mp3").c_str(), 44100, 5.0, s));
    EXPECT_FALSE(quavora::decodeMono(wav.c_str(), 0, 5.0, s));
    EXPECT_FALSE(quavora::decodeMono(wav.c_str(), 44100, -1.0, s));
    EXPECT_FALSE(quavora::decodeMono(wav.c_str(), 44100, 1e300, s));
    EXPECT_EQ(s, (std::vector<float>{1.0f, 2.0f}));
}
