// The video frame reader on real files made by ffmpeg: the picture's geometry
// (cover and crop, quarter turn) checked by where the markers land, which
// frame a read returns (by the frame number written into the picture), the
// read-ahead rules and the end clamp, and files that must not open.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

#include "media/frame_reader.h"
#include "media/picture.h"
#include "media_fixtures.h"

using namespace mediatest;
using quavora::FrameReader;

namespace {

// 1920 x 1080 at 30 fps, 2 s: red top left, blue bottom right, frame number blocks of 120 px at y 540.
std::string landscape() {
    return make("land1080.mp4", greySource(1920, 1080, "30", 2,
                                           box(0, 0, 192, 108, "red") + "," + box(1728, 972, 192, 108, "blue") + "," +
                                               frameCode(0, 540, 120, 9)) +
                                    " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30");
}

// 1080 x 1920 portrait, 1 s: only rows 656 to 1264 are shown; red inside them,
// green above, blue below.
std::string portrait() {
    return make("portrait.mp4", greySource(1080, 1920, "30", 1,
                                           box(0, 700, 216, 100, "red") + "," + box(0, 0, 1080, 600, "green") + "," +
                                               box(0, 1320, 1080, 600, "blue")) +
                                    " -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}

// 640 x 480 at 30 fps, 12 s, a key frame every second: rows 60 to 420 are
// shown; red at the top of them, green above, blue below, frame number blocks
// of 40 px at y 300.
std::string fourThree() {
    return make("four3.mp4", greySource(640, 480, "30", 12,
                                        box(0, 60, 64, 40, "red") + "," + box(0, 0, 640, 56, "green") + "," +
                                            box(0, 424, 640, 56, "blue") + "," + frameCode(0, 300, 40, 9)) +
                                 " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30");
}

int fourThreeFrame(const uint8_t* picture) { return readCode(picture, 20, 40, 260, 9); }

// 320 x 180 stored sideways: the display matrix turns it a quarter turn
// counter-clockwise (FFmpeg's "rotate" 90), so the picture shows upright as
// 180 x 320. Red in the natural top row at x 140..180 lands in the shown band
// at the left; green at the natural top left lands below the band.
std::string quarterTurn() {
    const std::string natural =
        make("quarter-turn-natural.mp4",
             greySource(320, 180, "30", 1, box(140, 0, 40, 30, "red") + "," + box(0, 0, 40, 30, "green")) +
                 " -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    if (natural.empty()) return "";
    // The display matrix is set when the stream is copied.
    return make("quarter-turn.mp4", "-i " + quote(natural) + " -c copy -metadata:s:v:0 rotate=90");
}

// 320 x 180 at 120 fps, 2 s: frame number blocks of 20 px at y 100.
std::string fast() {
    return make("fast120.mp4", greySource(320, 180, "120", 2, frameCode(0, 100, 20, 8)) +
                                   " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 240");
}
int fastFrame(const uint8_t* picture) { return readCode(picture, 20, 40, 220, 8); }

struct Spot {
    int x, y;
    const char* colour;
    std::function<bool(Bgra)> is;
};

TEST(FrameReaderGeometry, CoverAndCropPlacesTheMarkers) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<Spot> spots;
        std::vector<std::pair<const char*, std::function<bool(Bgra)>>> absent;
    };
    const Case cases[] = {
        // E = 1/3, nothing cut.
        {"1920x1080", landscape(), {{32, 18, "red", isRed}, {608, 342, "blue", isBlue}, {320, 100, "grey", isGrey}}, {{"green", isGreen}}},
        // E = 640/1080: the middle 607.5 rows; red at natural rows 700..800 lands at 26..85.
        {"1080x1920", portrait(), {{64, 55, "red", isRed}, {64, 10, "grey", isGrey}, {300, 350, "grey", isGrey}}, {{"green", isGreen}, {"blue", isBlue}}},
        // E = 1: 60 rows cut at top and bottom.
        {"640x480", fourThree(), {{32, 20, "red", isRed}, {32, 48, "grey", isGrey}, {600, 350, "grey", isGrey}}, {{"green", isGreen}, {"blue", isBlue}}},
        // Upright 180 x 320, E = 640/180: red lands at the left, mid height.
        {"quarter turn", quarterTurn(), {{50, 180, "red", isRed}, {590, 180, "grey", isGrey}}, {{"green", isGreen}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.path.empty()) << "fixture not made";
        auto reader = FrameReader::open(c.path.c_str());
        ASSERT_NE(reader, nullptr);
        const uint8_t* picture = reader->read(0.5);
        ASSERT_NE(picture, nullptr);
        for (const Spot& s : c.spots) {
            const Bgra p = pixel(picture, 640, s.x, s.y);
            EXPECT_TRUE(s.is(p)) << "(" << s.x << ", " << s.y << ") should be " << s.colour << ", is b" << p.b << " g" << p.g
                                 << " r" << p.r;
            EXPECT_EQ(p.a, 255);
        }
        for (const auto& [colour, is] : c.absent) EXPECT_EQ(count(picture, is), 0) << colour << " should be cut off";
    }
}

// The quarter-turned file against FFmpeg's own rotation, scaled to cover
// 640 wide and cropped to the middle 360 rows.
TEST(FrameReaderGeometry, QuarterTurnMatchesFfmpeg) {
    const std::string path = quarterTurn();
    ASSERT_FALSE(path.empty());
    qxtest::TempDir tmp("reader-turn");
    const std::string raw = tmp.file("reference.bgra");
    ASSERT_TRUE(sh("ffmpeg -nostdin -v error -y -i " + quote(path) +
                   " -vf scale=640:-2:flags=bilinear,crop=640:360 -frames:v 1 -pix_fmt bgra -f rawvideo " + quote(raw)));
    const std::vector<uint8_t> reference = readFile(raw);
    ASSERT_EQ(reference.size(), size_t(quavora::kPictureBytes));
    auto reader = FrameReader::open(path.c_str());
    ASSERT_NE(reader, nullptr);
    const uint8_t* picture = reader->read(0);
    ASSERT_NE(picture, nullptr);
    double total = 0;
    for (int i = 0; i < quavora::kPictureBytes; ++i)
        if (i % 4 != 3) total += std::abs(int(picture[i]) - int(reference[i]));
    EXPECT_LT(total / (640 * 360 * 3), 4.0) << "mean difference per colour value";
}

TEST(FrameReaderReading, SteppingForwardDecodesOnWithoutRestarting) {
    const std::string path = fourThree();
    ASSERT_FALSE(path.empty());
    auto reader = FrameReader::open(path.c_str());
    ASSERT_NE(reader, nullptr);
    for (int k = 0; k <= 60; ++k) {
        const uint8_t* picture = reader->read(k / 30.0);
        ASSERT_NE(picture, nullptr) << k;
        EXPECT_EQ(fourThreeFrame(picture), k);
    }
    EXPECT_EQ(reader->restarts(), 0);
    EXPECT_EQ(reader->picturesTaken(), 61);
}

TEST(FrameReaderReading, ReadAheadWindow) {
    const std::string path = fourThree();
    ASSERT_FALSE(path.empty());
    auto reader = FrameReader::open(path.c_str());
    ASSERT_NE(reader, nullptr);
    struct Step {
        double seconds;
        int frame;     // frame number in the picture
        int restarts;  // restarts so far
        long long taken;  // pictures decoded so far
    };
    const Step steps[] = {
        {5.0, 89, 0, 90},      // first read: decodes on from zero, 90 pictures at most
        {5.0, 150, 0, 151},    // the same time again goes on to 5.0 s
        {5.0, 150, 0, 151},    // and now returns the same picture without decoding
        {4.98, 150, 0, 151},   // 0.02 s before: the same picture
        {4.97, 150, 0, 151},   // 0.03 s back still keeps it
        {6.46, 194, 0, 195},   // 1.49 s forward decodes on (to the first picture at or after 6.44 s)
        {10.0, 300, 1, 196},   // a jump restarts at the new time; the run-up from the key frame is not counted
        {9.95, 298, 2, 197},   // more than 0.03 s back restarts too
        {11.46, 344, 3, 198},  // more than 1.5 s forward restarts
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.seconds);
        const uint8_t* picture = reader->read(s.seconds);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(fourThreeFrame(picture), s.frame);
        EXPECT_EQ(reader->restarts(), s.restarts);
        EXPECT_EQ(reader->picturesTaken(), s.taken);
    }
}

TEST(FrameReaderReading, AtMostNinetyPicturesARead) {
    const std::string path = fast();
    ASSERT_FALSE(path.empty());
    auto reader = FrameReader::open(path.c_str());
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(fastFrame(reader->read(0)), 0);
    // 1.5 s ahead at 120 fps is frame 178 (at or after 1.48 s): 90 pictures get this read to frame 90 ...
    EXPECT_EQ(fastFrame(reader->read(1.5)), 90);
    // ... and the same time again goes on from there.
    EXPECT_EQ(fastFrame(reader->read(1.5)), 178);
    EXPECT_EQ(reader->restarts(), 0);
}

TEST(FrameReaderReading, EndClampAndRestartAfterTheEnd) {
    const std::string path = fourThree();
    ASSERT_FALSE(path.empty());
    auto reader = FrameReader::open(path.c_str());
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(fourThreeFrame(reader->read(0)), 0);
    // Beyond the end: clamped to 12 - 1/24 s, whose picture is the last (frame 359 at 11.967 s).
    for (double t : {100.0, 12.0, double(INFINITY)}) {
        const uint8_t* picture = reader->read(t);
        ASSERT_NE(picture, nullptr) << t;
        EXPECT_EQ(fourThreeFrame(picture), 359) << t;
    }
    // A read far back restarts and decodes again.
    const uint8_t* picture = reader->read(1.0);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(fourThreeFrame(picture), 30);
    for (double t : {-0.5, -1e-9, double(NAN)}) EXPECT_EQ(reader->read(t), nullptr) << t;
}

TEST(FrameReaderFiles, FilesThatDoNotOpen) {
    qxtest::TempDir tmp("reader-bad");
    const std::string audioOnly = make("tone.m4a", "-f lavfi -i sine=frequency=440:duration=1 -c:a aac");
    // An H.264 elementary stream has neither time stamps nor a duration.
    const std::string raw = make("raw.h264", greySource(320, 180, "30", 1, "") + " -c:v libx264 -preset ultrafast -f h264");
    const std::string land = landscape();
    ASSERT_FALSE(audioOnly.empty() || raw.empty() || land.empty());
    // The first half of an MPEG-4 file whose index comes at the end.
    std::vector<uint8_t> bytes = readFile(land);
    bytes.resize(bytes.size() / 2);
    const std::string truncated = tmp.file("truncated.mp4");
    FILE* f = std::fopen(truncated.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::mt19937 random(7);
    const std::string garbage = tmp.file("garbage.mp4");
    f = std::fopen(garbage.c_str(), "wb");
    for (int i = 0; i < 100000; ++i) std::fputc(static_cast<int>(random() & 0xff), f);
    std::fclose(f);

    for (const std::string& path : {audioOnly, raw, truncated, garbage, tmp.file("missing.mp4"), tmp.path()})
        EXPECT_EQ(FrameReader::open(path.c_str()), nullptr) << path;
    EXPECT_EQ(FrameReader::open(nullptr), nullptr);
}

// A file whose index comes first, cut short: the pictures that are there are
// read, and reads past the cut return the last of them or nothing, never crash.
TEST(FrameReaderFiles, TruncatedDataReadsWhatIsThere) {
    const std::string path = make("four3-faststart.mp4", greySource(640, 480, "30", 4, frameCode(0, 300, 40, 9)) +
                                                             " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30 -movflags +faststart");
    ASSERT_FALSE(path.empty());
    qxtest::TempDir tmp("reader-cut");
    std::vector<uint8_t> bytes = readFile(path);
    bytes.resize(bytes.size() * 6 / 10);
    const std::string cut = tmp.file("cut.mp4");
    FILE* f = std::fopen(cut.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    auto reader = FrameReader::open(cut.c_str());
    ASSERT_NE(reader, nullptr);
    const uint8_t* first = reader->read(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fourThreeFrame(first), 0);
    int last = 0;
    for (double t = 0; t < 4.0; t += 0.25) {
        if (const uint8_t* picture = reader->read(t)) last = std::max(last, fourThreeFrame(picture));
    }
    EXPECT_GT(last, 0);
    EXPECT_LT(last, 120);
    EXPECT_NE(reader->read(0.5), nullptr);  // back within the data after a restart
}

}  // namespace
