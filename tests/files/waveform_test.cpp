// waveform over cache files written by the test: bucket sizes, the partial
// last bucket, peak scaling, capacity and bad headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/qx.h"
#include "files/waveform.h"
#include "fixtures.h"
#include "support/failing_read.h"

using namespace fixtures;

namespace {

std::string writeCache(const qxtest::TempDir& dir, const std::string& name, uint32_t rate, uint32_t channels,
                       const std::vector<int16_t>& samples, const char* magic = "QPCM") {
    std::vector<unsigned char> bytes(16);
    quavora::CacheHeader h{rate, channels, static_cast<uint32_t>(samples.size() / (channels ? channels : 1))};
    unsigned char header[16];
    quavora::formatCacheHeader(header, h);
    std::copy(header, header + 16, bytes.begin());
    std::copy(magic, magic + 4, bytes.begin());
    for (int16_t s : samples) {
        bytes.push_back(static_cast<unsigned char>(s & 0xFF));
        bytes.push_back(static_cast<unsigned char>((s >> 8) & 0xFF));
    }
    writeBytes(dir.file(name), bytes);
    return dir.file(name);
}

}  // namespace

// 441000 stereo frames at 44100 Hz, 100 values a second: 1000 buckets of 441
// frames, each the peak of its 882 samples; 100 more frames give a 1001st
// value from the partial bucket.
TEST(Waveform, BucketsAndPartialLastBucket) {
    qxtest::TempDir dir("waveform");
    const int frames = 441000;
    std::vector<int16_t> samples(2 * frames + 2 * 100, 0);
    // Bucket b peaks at b + 1 (on the right channel of its last frame for
    // odd b, on the left of its first frame for even b), negative when b % 3 == 0.
    for (int b = 0; b < 1000; ++b) {
        const int16_t v = static_cast<int16_t>(b % 3 == 0 ? -(b + 1) : b + 1);
        const size_t at = b % 2 ? size_t(b * 441 + 440) * 2 + 1 : size_t(b * 441) * 2;
        samples[at] = v;
    }
    samples[2 * frames + 150] = -32768;  // in the extra 100 frames
    std::vector<int16_t> exact(samples.begin(), samples.begin() + 2 * frames);
    const std::string full = writeCache(dir, "full.qpcm", 44100, 2, exact);
    const std::string longer = writeCache(dir, "longer.qpcm", 44100, 2, samples);

    // The same with each width of the scan this machine has.
    for (const int bytes : {16, 32, 64}) {
        SCOPED_TRACE(bytes);
        quavora::setWaveformVectorBytes(bytes);
        std::vector<float> out(2000, -1.0f);
        ASSERT_EQ(quavora::waveform(full.c_str(), 100, out.data(), 2000), 1000);
        for (int b = 0; b < 1000; ++b) ASSERT_FLOAT_EQ(out[b], (b + 1) / 32768.0f) << b;
        EXPECT_EQ(out[1000], -1.0f);  // nothing written past the count

        ASSERT_EQ(quavora::waveform(longer.c_str(), 100, out.data(), 2000), 1001);
        EXPECT_EQ(out[1000], 1.0f);
    }
    std::vector<float> out(2000, -1.0f);

    // Capacity limits the count; 0 and negative capacities give nothing.
    EXPECT_EQ(quavora::waveform(full.c_str(), 100, out.data(), 10), 10);
    EXPECT_EQ(quavora::waveform(full.c_str(), 100, out.data(), 0), 0);
    EXPECT_EQ(quavora::waveform(full.c_str(), 100, out.data(), -5), 0);
}

// Peak values: silence, full-scale negative (exactly 1), full-scale positive;
// a rate below the values per second uses one frame a value; a mono file.
TEST(Waveform, PeakScalingAndSmallRates) {
    qxtest::TempDir dir("waveform-peaks");
    const std::string mono = writeCache(dir, "mono.qpcm", 10, 1, {0, -32768, 32767, 5, -5});
    std::vector<float> out(10);
    ASSERT_EQ(quavora::waveform(mono.c_str(), 100, out.data(), 10), 5);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], 32767.0f / 32768.0f);
    EXPECT_EQ(out[3], 5.0f / 32768.0f);
    EXPECT_EQ(out[4], 5.0f / 32768.0f);

    const std::string silent = writeCache(dir, "silent.qpcm", 8000, 2, std::vector<int16_t>(2 * 8000, 0));
    ASSERT_EQ(quavora::waveform(silent.c_str(), 10, out.data(), 10), 10);
    for (float v : out) EXPECT_EQ(v, 0.0f);

    // A header announcing a huge rate reads its (small) sample data as one
    // partial bucket instead of allocating a bucket of billions of frames.
    const std::string huge = writeCache(dir, "huge.qpcm", 0xFFFFFFFFu, 2, {1, 2, -300, 4});
    ASSERT_EQ(quavora::waveform(huge.c_str(), 1, out.data(), 10), 1);
    EXPECT_EQ(out[0], 300.0f / 32768.0f);
}

// Anything that is not a cache file gives 0 values.
TEST(Waveform, RejectsBadInput) {
    qxtest::TempDir dir("waveform-bad");
    const std::vector<int16_t> some(100, 1000);
    const struct {
        std::string path;
        int valuesPerSecond;
    } cases[] = {
        {dir.file("missing.qpcm"), 100},
        {writeCache(dir, "magic.qpcm", 44100, 2, some, "QPCX"), 100},
        {writeCache(dir, "zero.qpcm", 44100, 0, some), 100},
        {writeCache(dir, "three.qpcm", 44100, 3, some), 100},
        {writeCache(dir, "ok.qpcm", 44100, 2, some), 0},
        {dir.path(), 100},
    };
    writeBytes(dir.file("short.qpcm"), {'Q', 'P', 'C', 'M', 1, 2});
    std::vector<float> out(100);
    for (const auto& c : cases) EXPECT_EQ(quavora::waveform(c.path.c_str(), c.valuesPerSecond, out.data(), 100), 0) << c.path;
    EXPECT_EQ(quavora::waveform(dir.file("short.qpcm").c_str(), 100, out.data(), 100), 0);
    // The header alone: a valid file with no samples.
    const std::string empty = writeCache(dir, "empty.qpcm", 44100, 2, {});
    EXPECT_EQ(quavora::waveform(empty.c_str(), 100, out.data(), 100), 0);
}

// The plain functions: a decoded 2 s file at 50 values a second gives 100
// values near the sine's amplitude.
// A read that fails part-way through the samples (a bad sector, a network
// file system gone) is a failure: an overview cut short there would look
// like the whole song.
TEST(Waveform, ReadErrorPartWayIsAFailure) {
    qxtest::TempDir dir("waveform");
    const std::string path = writeCache(dir, "song.qpcm", 8000, 2, std::vector<int16_t>(2 * 8000 * 60, 1000));
    std::vector<float> out(600);
    ASSERT_EQ(qx_waveform(path.c_str(), 10, out.data(), 600), 600);
    qxtest::FailingReads failing(path, 1 << 20);
    EXPECT_EQ(qx_waveform(path.c_str(), 10, out.data(), 600), 0);
    EXPECT_EQ(failing.failed(), 1);
}

TEST(Waveform, PlainFunctionsOnDecodedFile) {
    qxtest::TempDir dir("waveform-decoded");
    const std::string wav = dir.file("a.wav");
    ASSERT_TRUE(sh("sox -r 48000 -n -c 2 -b 16 " + quote(wav) + " synth 2 sine 440 vol 0.5"));
    const std::string cache = dir.file("a.qpcm");
    ASSERT_EQ(qx_decode(wav.c_str(), cache.c_str(), 44100), 0);
    std::vector<float> out(500);
    ASSERT_EQ(qx_waveform(cache.c_str(), 50, out.data(), 500), 100);
    for (int i = 0; i < 100; ++i) EXPECT_NEAR(out[i], 0.5f, 0.02f) << i;
    EXPECT_EQ(qx_decode(dir.file("missing.wav").c_str(), cache.c_str(), 0), -1);
}
