// The legacy video frame reader (libquavora_video) on files made by ffmpeg:
// the four codecs only, the stretch to 640 x 360, which frame a read returns
// (by the frame number written into the picture), the seek rules and the
// bounds of one read.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "legacy_reader.h"
#include "media_fixtures.h"

using namespace mediatest;
using quavora::legacy::LegacyVideo;

namespace {

// 720 x 480 MPEG-4 Visual at 30 fps, 3 s: red top left, blue bottom right,
// frame number blocks of 40 px at y 200.
std::string mpeg4() {
    return make("legacy-mpeg4.avi", greySource(720, 480, "30", 3,
                                               box(0, 0, 90, 80, "red") + "," + box(630, 400, 90, 80, "blue") + "," +
                                                   frameCode(0, 200, 40, 7)) +
                                        " -c:v mpeg4 -q:v 3 -g 15");
}
// Stretched by 640/720 across and 360/480 down.
int mpeg4Frame(const uint8_t* picture) { return readCode(picture, 20 * 640.0 / 720, 40 * 640.0 / 720, 165, 7); }

std::string small(const char* name, const char* codec, const char* format = "") {
    return make(name, greySource(320, 240, "30", 1, box(0, 0, 40, 30, "red")) + " -c:v " + codec + " " + format);
}

// 320 x 180 MPEG-4 at 120 fps, 2 s, frame number blocks of 20 px at y 100.
std::string fast() {
    return make("legacy-fast120.avi", greySource(320, 180, "120", 2, frameCode(0, 100, 20, 8)) + " -c:v mpeg4 -q:v 3 -g 240");
}
int fastFrame(const uint8_t* picture) { return readCode(picture, 20, 40, 200, 8); }

TEST(LegacyReader, OnlyTheFourCodecsOpen) {
    struct Case {
        const char* name;
        std::string path;
        bool opens;
    };
    qxtest::TempDir tmp("legacy-open");
    const Case cases[] = {
        {"MPEG-4 Visual in AVI", mpeg4(), true},
        {"MS-MPEG-4 v2", small("legacy-msmpeg4v2.avi", "msmpeg4v2"), true},
        {"MS-MPEG-4 v3", small("legacy-msmpeg4v3.avi", "msmpeg4"), true},
        {"MPEG-4 elementary stream", small("legacy-raw.m4v", "mpeg4", "-f m4v"), true},
        {"H.264", small("legacy-h264.mp4", "libx264 -preset ultrafast -pix_fmt yuv420p"), false},
        {"MPEG-1", small("legacy-mpeg1.mpg", "mpeg1video"), false},
        {"audio only", make("tone.m4a", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac"), false},
        {"missing", tmp.file("missing.avi"), false},
        {"a folder", tmp.path(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.path.empty()) << "fixture not made";
        auto video = LegacyVideo::open(c.path.c_str());
        ASSERT_EQ(video != nullptr, c.opens);
        if (!c.opens) continue;
        const uint8_t* picture = video->read(0);
        ASSERT_NE(picture, nullptr);
        EXPECT_TRUE(isRed(pixel(picture, 640, 10, 8)));
        EXPECT_TRUE(isGrey(pixel(picture, 640, 320, 250)));
    }
    EXPECT_EQ(LegacyVideo::open(nullptr), nullptr);
}

TEST(LegacyReader, WholeFrameStretched) {
    const std::string path = mpeg4();
    ASSERT_FALSE(path.empty());
    auto video = LegacyVideo::open(path.c_str());
    ASSERT_NE(video, nullptr);
    const uint8_t* picture = video->read(0.5);
    ASSERT_NE(picture, nullptr);
    // 720 x 480 to 640 x 360: red 0..80 x 0..60, blue 560..640 x 300..360. A
    // cover crop would have cut 37 rows at the top and bottom.
    const struct {
        int x, y;
        std::function<bool(Bgra)> is;
    } spots[] = {{40, 52, isRed}, {75, 5, isRed}, {600, 305, isBlue}, {565, 355, isBlue}, {320, 60, isGrey}, {85, 30, isGrey}};
    for (const auto& s : spots) EXPECT_TRUE(s.is(pixel(picture, 640, s.x, s.y))) << s.x << ", " << s.y;
    EXPECT_EQ(mpeg4Frame(picture), 15);
}

TEST(LegacyReader, SeekRules) {
    const std::string path = mpeg4();
    ASSERT_FALSE(path.empty());
    {
        // The first read at 1.0 s decodes forward from the start.
        auto video = LegacyVideo::open(path.c_str());
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(mpeg4Frame(video->read(1.0)), 30);
        EXPECT_EQ(video->seeks(), 0);
        EXPECT_NEAR(video->framePeriod(), 1 / 30.0, 1e-9);
    }
    auto video = LegacyVideo::open(path.c_str());
    ASSERT_NE(video, nullptr);
    struct Step {
        double seconds;
        int frame;
        int seeks;
    };
    const Step steps[] = {
        {2.0, 60, 1},    // the first read at 2.0 s seeks
        {2.0, 60, 1},    // the same time: the same picture
        {1.97, 60, 1},   // 0.03 s back keeps it
        {1.93, 58, 2},   // further back seeks
        {2.5, 75, 2},    // forward within 1.5 s decodes on
        {10.0, 89, 2},   // clamped to 3 - 1/30 s (within 1.5 s: decodes on): the last picture
        {2.95, 89, 2},   // at the end: still the last picture
        {0.5, 15, 3},    // far back seeks and decodes again
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.seconds);
        const uint8_t* picture = video->read(s.seconds);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(mpeg4Frame(picture), s.frame);
        EXPECT_EQ(video->seeks(), s.seeks);
    }
    for (double t : {-0.5, double(INFINITY), double(NAN)}) EXPECT_EQ(video->read(t), nullptr) << t;
}

TEST(LegacyReader, AtMostNinetyPicturesARead) {
    const std::string path = fast();
    ASSERT_FALSE(path.empty());
    auto video = LegacyVideo::open(path.c_str());
    ASSERT_NE(video, nullptr);
    // The first read at 1.5 s does not seek; 90 pictures take it to frame 89 ...
    EXPECT_EQ(fastFrame(video->read(1.5)), 89);
    // ... and the same time again goes on to 1.48 s.
    EXPECT_EQ(fastFrame(video->read(1.5)), 178);
    EXPECT_EQ(video->seeks(), 0);
}

// 5000 tiny sound packets between pictures 2.5 s apart: a read gives up after
// 4096 packet steps without a picture and keeps what it has; the next read
// goes on from there (the file has not ended). The decoder's two threads hold
// a picture back until the next packet of the picture stream has gone in.
TEST(LegacyReader, AtMost4096PacketStepsForAPicture) {
    const std::string path = make("legacy-sparse.avi",
                                  "-f lavfi -i color=c=gray:s=64x48:r=0.4:d=5 -f lavfi -i " +
                                      quote("sine=frequency=440:sample_rate=8000:duration=5,asetnsamples=n=4") +
                                      " -c:v mpeg4 -c:a pcm_s16le");
    ASSERT_FALSE(path.empty());
    auto video = LegacyVideo::open(path.c_str());
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->read(0), nullptr);  // 4096 steps, no picture yet
    EXPECT_NE(video->read(0), nullptr);
    EXPECT_EQ(video->currentTime(), 0.0);
    EXPECT_NE(video->read(1.0), nullptr);  // gave up on the way: still the picture at 0
    EXPECT_EQ(video->currentTime(), 0.0);
    EXPECT_NE(video->read(1.0), nullptr);
    EXPECT_NEAR(video->currentTime(), 2.5, 1e-6);
    EXPECT_EQ(video->seeks(), 0);
}

// An elementary stream has no duration (nothing is clamped); a frame rate
// beyond 240 is not used, so pictures without time stamps would step by 0.04 s.
TEST(LegacyReader, StreamsWithoutContainerTiming) {
    const std::string raw = small("legacy-raw.m4v", "mpeg4", "-f m4v");
    const std::string thousand = make("legacy-1000fps.m4v", greySource(160, 120, "1000", 0.1, "") + " -c:v mpeg4 -f m4v");
    ASSERT_FALSE(raw.empty() || thousand.empty());
    auto video = LegacyVideo::open(raw.c_str());
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->duration(), 0.0);
    EXPECT_NE(video->read(0.9), nullptr);
    EXPECT_NEAR(video->currentTime(), 0.9, 0.02);
    EXPECT_NE(video->read(5.0), nullptr);  // past the end: the last picture
    auto fastStream = LegacyVideo::open(thousand.c_str());
    ASSERT_NE(fastStream, nullptr);
    EXPECT_EQ(fastStream->framePeriod(), 0.04);
}

}  // namespace
