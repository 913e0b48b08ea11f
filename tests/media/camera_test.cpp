// The camera on an FFmpeg test source (QUAVORA_CAMERA_DEVICE): the preview
// crop, frame numbers, the recording states (armed, recording, hold, stop,
// close), latest on the engine's clock, and the QuickTime movies it writes,
// read back with ffprobe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "api/qx.h"
#include "engine/engine.h"
#include "media/camera.h"
#include "media/picture.h"
#include "media/serial_queue.h"
#include "media_fixtures.h"

using namespace mediatest;
using quavora::Camera;

namespace {

bool waitFor(const std::function<bool()>& condition, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A camera source of w x h at `rate` frames a second: grey, with `filters`.
std::string testSource(int w, int h, const std::string& rate, const std::string& filters) {
    return "lavfi:color=c=0x808080:s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=" + rate +
           (filters.empty() ? "" : "," + filters);
}

// A camera from the test source, running, with its first preview picture made.
std::shared_ptr<Camera> runningCamera(const std::string& source, bool previews = true,
                                      Camera::SinkOpener openSink = nullptr) {
    qxtest::ScopedEnv env("QUAVORA_CAMERA_DEVICE", source.c_str());
    auto camera = Camera::open(previews, std::move(openSink));
    if (camera == nullptr) return nullptr;
    if (!waitFor([&] { return camera->running(); })) return nullptr;
    if (previews && !waitFor([&] { return camera->frame(nullptr, 0) > 0; })) return nullptr;
    return camera;
}

// Temporary files (*.part) in a folder.
int temporaries(const std::string& folder) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) n += entry.path().extension() == ".part";
    return n;
}

void writeText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

std::string readText(const std::string& path) {
    const std::vector<uint8_t> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

double latestTime(const Camera& camera) {
    double t = -1;
    return camera.latest(&t, nullptr) ? t : -1;
}

std::vector<double> frameTimes(const std::string& path, const std::string& scratch) {
    std::vector<double> times;
    std::istringstream in(capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " + quote(path),
                                  scratch));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) times.push_back(std::stod(line));
    return times;
}

TEST(CameraPreview, CropSamplesTheCentreOfTheSource) {
    struct Case {
        int w, h;
        std::function<std::pair<int, int>(int, int)> source;  // preview (j, i) -> source (x, y)
    };
    const Case cases[] = {
        {1280, 720, [](int j, int i) { return std::make_pair(2 * j, 2 * i); }},        // s = 2, no crop
        {640, 480, [](int j, int i) { return std::make_pair(j, i + 60); }},            // s = 1, rows 60..419
        {1920, 1080, [](int j, int i) { return std::make_pair(3 * j, 3 * i); }},       // s = 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        // Every source pixel names its own place; rows carry 16 bytes of padding.
        const int stride = c.w * 4 + 16;
        std::vector<uint8_t> source(static_cast<size_t>(stride) * c.h, 0xee);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                uint8_t* p = source.data() + static_cast<size_t>(y) * stride + 4 * x;
                p[0] = x & 0xff;
                p[1] = y & 0xff;
                p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
                p[3] = 255;
            }
        std::vector<uint8_t> preview(quavora::kPictureBytes);
        quavora::previewCrop(source.data(), c.w, c.h, stride, preview.data());
        int wrong = 0;
        for (int i = 0; i < 360; ++i)
            for (int j = 0; j < 640; ++j) {
                const uint8_t* p = preview.data() + (static_cast<size_t>(i) * 640 + j) * 4;
                const int x = p[0] | (p[2] & 0x0f) << 8, y = p[1] | (p[2] >> 4) << 8;
                if (std::make_pair(x, y) != c.source(j, i)) ++wrong;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(CameraQueue, SerialOrderSyncAndSelfRelease) {
    std::vector<int> order;
    {
        quavora::SerialQueue queue("test-queue");
        for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
        int inside = -1;
        queue.sync([&] {
            inside = static_cast<int>(order.size());
            queue.sync([&] { order.push_back(100); });  // from the queue itself: runs in place
        });
        EXPECT_EQ(inside, 100);
    }
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
    // A queue released by its own last task ends by itself.
    auto queue = std::make_shared<std::unique_ptr<quavora::SerialQueue>>(std::make_unique<quavora::SerialQueue>("test-self"));
    std::atomic<bool> ran{false};
    (*queue)->async([queue, &ran] {
        queue->reset();
        ran = true;
    });
    EXPECT_TRUE(waitFor([&] { return ran.load(); }));
}

TEST(CameraDevice, PresenceFollowsTheNamedSource) {
    struct Case {
        const char* value;
        bool present;
    };
    const Case cases[] = {
        {"lavfi:color=s=320x180:r=30", true},
        {"nosuchformat:whatever", false},
        {"/nonexistent/video9", false},
        {"lavfi", false},
        {":x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        qxtest::ScopedEnv env("QUAVORA_CAMERA_DEVICE", c.value);
        EXPECT_EQ(qx_camera_present(), c.present ? 1 : 0);
        EXPECT_EQ(qx_camera_access(), 3);
        EXPECT_EQ(qx_camera_request(), 1);
        if (!c.present) {
            EXPECT_EQ(qx_camera_open(1), nullptr);
        }
    }
    // No handle: every function answers with its default.
    uint8_t picture[16];
    double t = 7;
    long long n = 7;
    EXPECT_EQ(qx_camera_running(nullptr), 0);
    EXPECT_EQ(qx_camera_frame(nullptr, picture, 0), 0);
    EXPECT_EQ(qx_camera_start(nullptr, "/tmp/x.mov"), 0);
    EXPECT_EQ(qx_camera_latest(nullptr, &t, &n), 0);
    EXPECT_EQ(qx_camera_stop(nullptr), 0);
    EXPECT_EQ(qx_camera_preview_layer(nullptr), nullptr);
    qx_camera_hold(nullptr, 1);
    qx_camera_close(nullptr);
    EXPECT_EQ(t, 7);
    EXPECT_EQ(n, 7);
}

TEST(CameraPreview, MirroredCoveringPictureAndFrameNumbers) {
    struct Case {
        std::string source;
        int redX, redY;  // where the red box lands in the preview (mirrored)
        int greyX, greyY;
    };
    const Case cases[] = {
        // Red at the source's top left (160 x 90) shows at the preview's top right, halved.
        {testSource(1280, 720, "30", box(0, 0, 160, 90, "red")), 620, 20, 20, 20},
        // 640 x 480: rows 60..419; red at rows 60..100, green above them is cut off.
        {testSource(640, 480, "30", box(0, 60, 50, 40, "red") + "," + box(0, 0, 640, 56, "green")), 615, 20, 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto camera = runningCamera(c.source);
        ASSERT_NE(camera, nullptr);
        std::vector<uint8_t> picture(quavora::kPictureBytes, 0);
        bool copied = false;
        const int64_t n = camera->frame(picture.data(), 0, &copied);
        ASSERT_GT(n, 0);
        EXPECT_TRUE(copied);
        EXPECT_TRUE(isRed(pixel(picture.data(), 640, c.redX, c.redY)));
        EXPECT_TRUE(isGrey(pixel(picture.data(), 640, c.greyX, c.greyY)));
        EXPECT_EQ(count(picture.data(), isGreen), 0);
        // The same number again copies nothing; the number moves on with new frames.
        std::vector<uint8_t> untouched(quavora::kPictureBytes, 7);
        const int64_t again = camera->frame(untouched.data(), camera->frame(nullptr, 0), &copied);
        if (!copied) {
            EXPECT_EQ(untouched[0], 7);
        }
        EXPECT_TRUE(waitFor([&] { return camera->frame(nullptr, 0) > again + 2; }));
        camera->close();
    }
    // Without previews no picture is made.
    auto quiet = runningCamera(testSource(320, 180, "30", ""), false);
    ASSERT_NE(quiet, nullptr);
    sleepSeconds(0.3);
    EXPECT_EQ(quiet->frame(nullptr, 0), 0);
    quiet->close();
}

TEST(CameraRecording, MovieWithTimesOnTheEngineClock) {
    auto camera = runningCamera(testSource(640, 360, "30", box(0, 0, 80, 45, "red")));
    ASSERT_NE(camera, nullptr);
    qxtest::TempDir tmp("camera-rec");
    const std::string path = tmp.file("take.mov");
    const int64_t before = quavora::Engine::nowNanos();
    ASSERT_TRUE(camera->start(path.c_str()));
    EXPECT_FALSE(camera->latest(nullptr, nullptr));  // nothing recorded yet
    ASSERT_TRUE(waitFor([&] { return latestTime(*camera) >= 1.0; }));
    double time = -1;
    int64_t nanos = 0;
    ASSERT_TRUE(camera->latest(&time, &nanos));
    const int64_t after = quavora::Engine::nowNanos();
    EXPECT_GE(nanos, before);
    EXPECT_LE(nanos, after);
    EXPECT_TRUE(camera->stop());
    // latest keeps answering for the finished recording.
    EXPECT_TRUE(camera->latest(&time, &nanos));
    camera->close();

    const std::string scratch = tmp.file("scratch");
    EXPECT_EQ(capture("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 " + quote(path), scratch),
              "mov,mp4,m4a,3gp,3g2,mj2\n");
    EXPECT_EQ(capture("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 " +
                          quote(path), scratch),
              "h264,640,360\n");
    EXPECT_EQ(capture("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + quote(path), scratch), "video\n");
    const std::vector<double> times = frameTimes(path, scratch);
    ASSERT_GE(times.size(), 3u);  // a busy machine (or a sanitizer) drops late frames
    EXPECT_EQ(times.front(), 0.0);
    EXPECT_GE(times.back(), 1.0 - 1e-3);
    // The recording is mirrored like the preview: red at the right.
    ASSERT_TRUE(sh("ffmpeg -nostdin -v error -y -i " + quote(path) + " -frames:v 1 -pix_fmt bgra -f rawvideo " +
                   quote(scratch)));
    const std::vector<uint8_t> first = readFile(scratch);
    ASSERT_EQ(first.size(), size_t(quavora::kPictureBytes));
    EXPECT_TRUE(isRed(pixel(first.data(), 640, 620, 20)));
    EXPECT_TRUE(isGrey(pixel(first.data(), 640, 20, 20)));
}

TEST(CameraRecording, HoldLeavesAGapInTheMovie) {
    auto camera = runningCamera(testSource(320, 180, "30", ""));
    ASSERT_NE(camera, nullptr);
    qxtest::TempDir tmp("camera-hold");
    const std::string path = tmp.file("held.mov");
    ASSERT_TRUE(camera->start(path.c_str()));
    ASSERT_TRUE(waitFor([&] { return latestTime(*camera) >= 0.3; }));
    camera->hold(true);
    sleepSeconds(0.15);  // frames already on their way are recorded
    const double held = latestTime(*camera);
    sleepSeconds(0.6);
    EXPECT_EQ(latestTime(*camera), held) << "latest advanced while held";
    camera->hold(false);
    ASSERT_TRUE(waitFor([&] { return latestTime(*camera) > held; }));
    const double resumed = latestTime(*camera);
    EXPECT_GE(resumed - held, 0.6);
    ASSERT_TRUE(waitFor([&] { return latestTime(*camera) >= resumed + 0.3; }));
    EXPECT_TRUE(camera->stop());
    camera->close();

    const std::vector<double> times = frameTimes(path, tmp.file("scratch"));
    ASSERT_GE(times.size(), 10u);
    double widest = 0;
    for (size_t i = 1; i < times.size(); ++i) widest = std::max(widest, times[i] - times[i - 1]);
    EXPECT_GE(widest, 0.6);
    EXPECT_LT(widest, 2.0);
}

TEST(CameraRecording, StopStartAndCloseAtAnyState) {
    qxtest::TempDir tmp("camera-states");
    {
        // A frame every two seconds: stop right after start finds no frame recorded.
        auto camera = runningCamera(testSource(320, 180, "0.5", ""));
        ASSERT_NE(camera, nullptr);
        const std::string path = tmp.file("never.mov");
        ASSERT_TRUE(camera->start(path.c_str()));
        EXPECT_FALSE(camera->stop());
        EXPECT_FALSE(camera->latest(nullptr, nullptr));
        EXPECT_FALSE(std::filesystem::exists(path));
        camera->close();
    }
    auto camera = runningCamera(testSource(320, 180, "30", ""));
    ASSERT_NE(camera, nullptr);
    // start while recording finishes that movie (it has its index and plays)
    // and arms a new one.
    const std::string first = tmp.file("first.mov"), second = tmp.file("second.mov");
    ASSERT_TRUE(camera->start(first.c_str()));
    ASSERT_TRUE(waitFor([&] { return latestTime(*camera) >= 0.2; }));
    ASSERT_TRUE(camera->start(second.c_str()));
    EXPECT_FALSE(camera->latest(nullptr, nullptr));
    const std::vector<double> firstTimes = frameTimes(first, tmp.file("scratch"));
    ASSERT_GE(firstTimes.size(), 3u);
    EXPECT_EQ(firstTimes.front(), 0.0);
    EXPECT_GE(firstTimes.back(), 0.2 - 1e-3);
    ASSERT_TRUE(waitFor([&] { return latestTime(*camera) >= 0.3; }));
    EXPECT_TRUE(camera->stop());
    const std::vector<double> times = frameTimes(second, tmp.file("scratch"));
    ASSERT_GE(times.size(), 5u);
    EXPECT_EQ(times.front(), 0.0);
    EXPECT_EQ(temporaries(tmp.path()), 0);
    // A recording that cannot start (no such folder) falls back to idle silently.
    ASSERT_TRUE(camera->start(tmp.file("no/such/folder/x.mov").c_str()));
    sleepSeconds(0.3);
    EXPECT_FALSE(camera->latest(nullptr, nullptr));
    EXPECT_FALSE(camera->stop());
    // close during a recording cancels it: what was written goes away, and
    // nothing ever showed under the final name.
    const std::string third = tmp.file("third.mov");
    ASSERT_TRUE(camera->start(third.c_str()));
    ASSERT_TRUE(waitFor([&] { return latestTime(*camera) >= 0.2; }));
    EXPECT_EQ(temporaries(tmp.path()), 1);
    EXPECT_FALSE(std::filesystem::exists(third));
    camera->close();
    EXPECT_TRUE(waitFor([&] { return temporaries(tmp.path()) == 0; }, 5));
    EXPECT_FALSE(std::filesystem::exists(third));
    // The handle's reference is the caller's; the camera lives until its queued work is done.
    std::weak_ptr<Camera> weak = camera;
    camera.reset();
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }, 5));
}

// A recording that never starts (no frame before stop, or a movie that
// cannot open) leaves the file already at its path as it was; a recording
// that completes replaces it.
TEST(CameraRecording, AnEarlierFileStaysUntilARecordingCompletes) {
    qxtest::TempDir tmp("camera-keep");
    const std::string path = tmp.file("take.mov");
    writeText(path, "earlier take");
    struct Case {
        const char* what;
        std::string source;
        double wait;
        Camera::SinkOpener openSink;
    };
    // One frame every two seconds: none arrives before the stop. A movie
    // that cannot be opened (as with a full disk).
    auto refuse = [](const char*, const quavora::MovieSettings&) { return std::unique_ptr<quavora::MovieSink>(); };
    for (const Case& c : {Case{"no frame", testSource(320, 180, "0.5", ""), 0.0, nullptr},
                          Case{"movie cannot open", testSource(320, 180, "30", ""), 0.3, refuse}}) {
        SCOPED_TRACE(c.what);
        auto camera = runningCamera(c.source, true, c.openSink);
        ASSERT_NE(camera, nullptr);
        ASSERT_TRUE(camera->start(path.c_str()));
        sleepSeconds(c.wait);
        EXPECT_FALSE(camera->stop());
        EXPECT_EQ(readText(path), "earlier take");
        EXPECT_EQ(temporaries(tmp.path()), 0);
        camera->close();
    }
    auto camera = runningCamera(testSource(320, 180, "30", ""));
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(camera->start(path.c_str()));
    ASSERT_TRUE(waitFor([&] { return latestTime(*camera) >= 0.2; }));
    EXPECT_EQ(readText(path), "earlier take") << "nothing replaces it before the movie is complete";
    ASSERT_TRUE(camera->stop());
    EXPECT_GE(frameTimes(path, tmp.file("scratch")).size(), 3u);
    EXPECT_EQ(temporaries(tmp.path()), 0);
    camera->close();
}

// A movie that takes long to finish (a slow disk) is waited for: stop reports
// what became of it, and nothing completes the file after stop has answered.
TEST(CameraRecording, StopWaitsForASlowFinish) {
    struct SlowSink : quavora::MovieSink {
        std::unique_ptr<quavora::MovieSink> real;
        Status status() const override { return real->status(); }
        std::string error() const override { return real->error(); }
        bool pictureReady() const override { return real->pictureReady(); }
        bool soundReady() const override { return real->soundReady(); }
        Append appendPicture(const uint8_t* pixels, int bytesPerRow, int64_t time) override {
            return real->appendPicture(pixels, bytesPerRow, time);
        }
        bool appendSound(const float* frames, int count) override { return real->appendSound(frames, count); }
        void finishPictures() override { real->finishPictures(); }
        void finishSound() override { real->finishSound(); }
        bool finish() override {
            sleepSeconds(6);  // longer than any fixed wait a stop might give up after
            return real->finish();
        }
        void cancel() override { real->cancel(); }
    };
    auto camera = runningCamera(testSource(320, 180, "30", ""), true,
                                [](const char* path, const quavora::MovieSettings& settings) {
                                    auto real = quavora::openMovieSink(path, settings);
                                    if (real == nullptr) return std::unique_ptr<quavora::MovieSink>();
                                    auto slow = std::make_unique<SlowSink>();
                                    slow->real = std::move(real);
                                    return std::unique_ptr<quavora::MovieSink>(std::move(slow));
                                });
    ASSERT_NE(camera, nullptr);
    qxtest::TempDir tmp("camera-slow");
    const std::string path = tmp.file("slow.mov");
    ASSERT_TRUE(camera->start(path.c_str()));
    ASSERT_TRUE(waitFor([&] { return latestTime(*camera) >= 0.2; }));
    EXPECT_TRUE(camera->stop());
    EXPECT_GE(frameTimes(path, tmp.file("scratch")).size(), 3u);
    EXPECT_EQ(temporaries(tmp.path()), 0);
    camera->close();
}

}  // namespace
