// The video writer: files written through FFmpeg and read back with ffprobe
// and ffmpeg (codec, profile, frame count and rate, sound length, the sync of
// a flash and a beep), the soundtrack shorter and longer than the pictures,
// cancelling, and the feeding and readiness rules against a sink that records
// what it is given.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

#include "api/qx.h"
#include "media/video_writer.h"
#include "media_fixtures.h"

using namespace mediatest;
using quavora::MovieSink;
using quavora::VideoWriter;

namespace {

constexpr int kRate = 48000;

// A movie sink that records what the writer hands it.
struct RecordingSink : MovieSink {
    Status state = writing;
    std::string failure;
    std::function<bool(const RecordingSink&)> videoReadyRule = [](const RecordingSink&) { return true; };
    Append pictureAnswer = Append::appended;
    bool soundAnswer = true;
    std::vector<int> soundChunks;
    long long soundTotal = 0;
    std::vector<int64_t> pictureTimes;
    std::vector<std::string> calls;  // finishPictures, finishSound, finish, cancel in order
    mutable int readyQuestions = 0;
    int failAfterQuestions = -1;  // the status turns failed after this many video readiness questions

    Status status() const override { return state; }
    std::string error() const override { return failure; }
    bool pictureReady() const override {
        ++readyQuestions;
        if (failAfterQuestions >= 0 && readyQuestions > failAfterQuestions) {
            auto* self = const_cast<RecordingSink*>(this);
            self->state = failed;
            self->failure = "disk full";
        }
        return state == writing && videoReadyRule(*this);
    }
    bool soundReady() const override {
        return state == writing && std::find(calls.begin(), calls.end(), "finishSound") == calls.end();
    }
    Append appendPicture(const uint8_t*, int, int64_t time) override {
        pictureTimes.push_back(time);
        return pictureAnswer;
    }
    bool appendSound(const float*, int count) override {
        if (!soundAnswer) return false;
        soundChunks.push_back(count);
        soundTotal += count;
        return true;
    }
    void finishPictures() override { calls.push_back("finishPictures"); }
    void finishSound() override { calls.push_back("finishSound"); }
    bool finish() override {
        calls.push_back("finish");
        state = completed;
        return true;
    }
    void cancel() override {
        calls.push_back("cancel");
        if (state == writing) state = cancelled;
    }
};

struct Rig {
    RecordingSink* sink;
    std::unique_ptr<VideoWriter> writer;
};

Rig rig(int width = 4, int height = 2, int fps = 30) {
    auto sink = std::make_unique<RecordingSink>();
    RecordingSink* raw = sink.get();
    return Rig{raw, std::make_unique<VideoWriter>(std::move(sink), width, height, fps, kRate)};
}

std::vector<float> silence(long long frames) { return std::vector<float>(static_cast<size_t>(2 * frames), 0.0f); }

// Temporary files (*.part) in a folder.
int temporaries(const std::string& folder) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        n += entry.path().extension() == ".part";
    return n;
}

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

TEST(VideoWriterSettings, BitRateKeyFramesAndSound) {
    const quavora::MovieSettings s = VideoWriter::settings(1280, 720, 30, 48000);
    EXPECT_EQ(s.bitRate, 4608000);
    EXPECT_EQ(s.keyFrameInterval, 60);
    EXPECT_EQ(s.framesPerSecond, 30);
    EXPECT_EQ(s.timeScale, 30);
    EXPECT_TRUE(s.highProfile);
    EXPECT_FALSE(s.realTime);
    EXPECT_FALSE(s.quickTime);
    EXPECT_EQ(s.sampleRate, 48000);
    EXPECT_EQ(s.soundBitRate, 192000);
    // Unsigned 32-bit arithmetic, truncating: 7680 x 4320 x 240 wraps before the division.
    EXPECT_EQ(VideoWriter::settings(7680, 4320, 240, 48000).bitRate,
              static_cast<int32_t>(uint32_t(7680u * 4320u * 240u) / 6u));
}

TEST(VideoWriterFeeding, SoundRunsAHundredMillisecondsAheadInBuffersOf4096) {
    Rig r = rig();
    const auto sound = silence(kRate * 2);
    ASSERT_TRUE(r.writer->setSound(sound.data(), static_cast<int>(sound.size())));
    const std::vector<uint8_t> pixels(4 * 2 * 4, 0);
    // Frame 0 at 48000 Hz and 30 fps: sound up to 1600 + 4800 = 6400 frames.
    ASSERT_TRUE(r.writer->frame(pixels.data(), static_cast<long long>(pixels.size()), 0));
    EXPECT_EQ(r.writer->soundSent(), 6400);
    EXPECT_EQ(r.sink->soundChunks, (std::vector<int>{4096, 2304}));
    ASSERT_TRUE(r.writer->frame(pixels.data(), static_cast<long long>(pixels.size()), 1));
    EXPECT_EQ(r.writer->soundSent(), 8000);
    // Indices are used as they come, as times in frames.
    ASSERT_TRUE(r.writer->frame(pixels.data(), static_cast<long long>(pixels.size()), 7));
    EXPECT_EQ(r.writer->soundSent(), 17600);
    EXPECT_EQ(r.sink->pictureTimes, (std::vector<int64_t>{0, 1, 7}));
    // Close appends the rest of the soundtrack, finishes the sound, then the file.
    EXPECT_TRUE(r.writer->close(true));
    EXPECT_EQ(r.sink->soundTotal, kRate * 2);
    EXPECT_EQ(r.sink->calls, (std::vector<std::string>{"finishPictures", "finishSound", "finish"}));
}

TEST(VideoWriterFeeding, OddSampleCountAndNoSoundtrack) {
    Rig r = rig();
    const std::vector<float> seven(7, 0.25f);
    ASSERT_TRUE(r.writer->setSound(seven.data(), 7));  // held as 6 samples, 3 frames
    const std::vector<uint8_t> pixels(32, 0);
    ASSERT_TRUE(r.writer->frame(pixels.data(), 32, 0));
    EXPECT_EQ(r.sink->soundTotal, 3);
    // The whole soundtrack went out: the sound input is finished during the frame call.
    EXPECT_TRUE(r.writer->soundFinished());
    EXPECT_FALSE(r.writer->setSound(nullptr, 4));
    EXPECT_FALSE(r.writer->setSound(seven.data(), -1));

    Rig none = rig();
    ASSERT_TRUE(none.writer->frame(pixels.data(), 32, 0));
    EXPECT_EQ(none.sink->soundTotal, 0);
    EXPECT_FALSE(none.writer->soundFinished());
    EXPECT_TRUE(none.writer->close(true));
    EXPECT_EQ(none.sink->calls, (std::vector<std::string>{"finishPictures", "finishSound", "finish"}));
}

TEST(VideoWriterFeeding, ShortSoundtrackFinishesDuringTheFrames) {
    Rig r = rig();
    const auto sound = silence(12000);  // 0.25 s
    ASSERT_TRUE(r.writer->setSound(sound.data(), static_cast<int>(sound.size())));
    const std::vector<uint8_t> pixels(32, 0);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(r.writer->frame(pixels.data(), 32, i)) << i;
        // Frame 4 asks for sound up to 1600 x 5 + 4800 = 12800 frames: all of it.
        EXPECT_EQ(r.writer->soundFinished(), i >= 4) << i;
    }
    EXPECT_EQ(r.sink->soundTotal, 12000);
    EXPECT_EQ(r.sink->pictureTimes.size(), 30u);
}

// The encoder takes the next picture only once enough sound has gone in: the
// writer raises its sound target by a quarter second at a time until it does.
TEST(VideoWriterFeeding, ReadinessWaitsForSound) {
    Rig r = rig();
    r.sink->videoReadyRule = [](const RecordingSink& s) { return s.soundTotal >= 20000; };
    const auto sound = silence(kRate * 2);
    ASSERT_TRUE(r.writer->setSound(sound.data(), static_cast<int>(sound.size())));
    const std::vector<uint8_t> pixels(32, 0);
    ASSERT_TRUE(r.writer->frame(pixels.data(), 32, 0));
    // 6400, then 6400 + 12000 = 18400, then 18400 + 12000 = 30400.
    EXPECT_EQ(r.writer->soundSent(), 30400);
    EXPECT_EQ(r.sink->soundChunks, (std::vector<int>{4096, 2304, 4096, 4096, 3808, 4096, 4096, 3808}));
}

TEST(VideoWriterFeeding, RefusalsAndMessages) {
    const std::vector<uint8_t> pixels(4 * 2 * 4 + 1, 0);
    {
        // Too few bytes: refused without a message; more than enough is fine.
        Rig r = rig();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(r.writer->frame(pixels.data(), 31, 0));
        EXPECT_FALSE(r.writer->frame(nullptr, 32, 0));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(r.writer->frame(pixels.data(), 33, 0));
    }
    struct Case {
        const char* name;
        std::function<void(RecordingSink&)> setUp;
        std::string expected;
    };
    const Case cases[] = {
        {"no pixel buffer", [](RecordingSink& s) { s.pictureAnswer = MovieSink::Append::noBuffer; },
         "Quavora video writer: no pixel buffer (status 1)\n"},
        {"frame not appended",
         [](RecordingSink& s) {
             s.pictureAnswer = MovieSink::Append::refused;
             s.failure = "encoder said no";
         },
         "Quavora video writer: frame not appended (status 1): encoder said no\n"},
        {"sound not appended", [](RecordingSink& s) { s.soundAnswer = false; },
         "Quavora video writer: sound not appended (status 1)\nQuavora video writer: at frame 5\n"},
        {"writer failed while waiting",
         // Frame 5 asks for 14400 frames of sound; three quarter-second raises take it to 50400.
         [](RecordingSink& s) {
             s.videoReadyRule = [](const RecordingSink&) { return false; };
             s.failAfterQuestions = 3;
         },
         "Quavora video writer: video input not ready (status 3): disk full\n"
         "Quavora video writer: sound 50400 of 96000 frames, audio ready 0, video ready 0\n"
         "Quavora video writer: at frame 5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r = rig();
        c.setUp(*r.sink);
        const auto sound = silence(kRate * 2);
        r.writer->setSound(sound.data(), static_cast<int>(sound.size()));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(r.writer->frame(pixels.data(), 32, 5));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
    // A writer that is no longer writing: every frame fails at once, close cancels.
    Rig r = rig();
    r.sink->state = MovieSink::failed;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.writer->frame(pixels.data(), 32, 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quavora video writer: video input not ready (status 3)\n"
              "Quavora video writer: sound 0 of 0 frames, audio ready 0, video ready 0\n"
              "Quavora video writer: at frame 2\n");
    EXPECT_FALSE(r.writer->close(true));
    EXPECT_EQ(r.sink->calls, std::vector<std::string>{"cancel"});
    Rig open = rig();
    EXPECT_FALSE(open.writer->close(false));
    EXPECT_EQ(open.sink->calls, std::vector<std::string>{"cancel"});
}

TEST(VideoWriterPlain, NullHandlesAndRefusedArguments) {
    const float sound[2] = {0, 0};
    const uint8_t pixels[16] = {};
    EXPECT_EQ(qx_video_writer_frame(nullptr, pixels, 16, 0), 0);
    EXPECT_EQ(qx_video_writer_audio(nullptr, sound, 2), 0);
    EXPECT_EQ(qx_video_writer_close(nullptr, 1), 0);
    EXPECT_EQ(qx_video_writer_open(nullptr, 2, 2, 30, kRate), nullptr);
    EXPECT_EQ(qx_video_writer_open("/tmp/never.mp4", 2, 2, -30, kRate), nullptr);
}

// ---- Real files ----------------------------------------------------------------------------

// BGRA frames of one grey level.
std::vector<uint8_t> flat(int width, int height, uint8_t level) {
    std::vector<uint8_t> p(static_cast<size_t>(width) * height * 4, level);
    for (size_t i = 3; i < p.size(); i += 4) p[i] = 255;
    return p;
}

// Writes `frames` pictures (white at `flashFrame`, dark grey otherwise) with
// the soundtrack; true when every call succeeded and the file was completed.
bool writeMovie(const std::string& path, int width, int height, int frames, int flashFrame, const std::vector<float>& sound,
                VideoWriter** observe = nullptr) {
    auto writer = VideoWriter::open(path.c_str(), width, height, 30, kRate);
    if (writer == nullptr) return false;
    if (observe != nullptr) *observe = writer.get();
    if (!sound.empty() && !writer->setSound(sound.data(), static_cast<int>(sound.size()))) return false;
    const auto dark = flat(width, height, 40), light = flat(width, height, 255);
    for (int i = 0; i < frames; ++i) {
        const auto& p = i == flashFrame ? light : dark;
        if (!writer->frame(p.data(), static_cast<long long>(p.size()), i)) return false;
    }
    return writer->close(true);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Sound frames of the file as ffmpeg decodes it (stereo, 16 bit), with the
// index of the first one louder than a tenth of full scale.
long long decodedSound(const std::string& path, const std::string& scratch, long long* onset = nullptr) {
    if (!sh("ffmpeg -nostdin -v error -y -i " + quote(path) + " -map 0:a -ac 2 -f s16le " + quote(scratch))) return -1;
    const std::vector<uint8_t> bytes = readFile(scratch);
    const long long frames = static_cast<long long>(bytes.size() / 4);
    if (onset != nullptr) {
        *onset = -1;
        for (long long i = 0; i < frames; ++i) {
            const int16_t left = static_cast<int16_t>(bytes[4 * i] | bytes[4 * i + 1] << 8);
            if (std::abs(left) > 3277) {
                *onset = i;
                break;
            }
        }
    }
    return frames;
}

TEST(VideoWriterFile, ReadBackWithFfprobe) {
    qxtest::TempDir tmp("writer-file");
    const std::string path = tmp.file("flash.mp4");
    // 5 s at 30 fps; a white flash at frame 90 and a 1 kHz beep at 3.0 s.
    std::vector<float> sound = silence(kRate * 5);
    for (int i = 0; i < 2400; ++i) {
        const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / kRate));
        sound[2 * (3 * kRate + i)] = sound[2 * (3 * kRate + i) + 1] = v;
    }
    ASSERT_TRUE(writeMovie(path, 320, 240, 150, 90, sound));
    const std::string scratch = tmp.file("scratch");

    EXPECT_EQ(capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                      "stream=codec_name,profile,width,height,r_frame_rate,nb_read_frames -of csv=p=0 " + quote(path), scratch),
              "h264,High,320,240,30/1,150\n");
    EXPECT_EQ(capture("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                          quote(path), scratch),
              "aac,48000,2\n");
    EXPECT_EQ(capture("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 " + quote(path), scratch),
              "mov,mp4,m4a,3gp,3g2,mj2\n");
    // The encoder's own record of its settings: average bit rate 320 x 240 x 30 / 6, a key frame every 60.
    const std::vector<uint8_t> bytes = readFile(path);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("rc=abr"), std::string::npos);
    EXPECT_NE(text.find("bitrate=384 "), std::string::npos);
    EXPECT_NE(text.find("keyint=60 "), std::string::npos);
    // Key frames in coding order (as x264 counts its interval) at most 60 packets apart.
    const auto keys = lines(capture("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " +
                                        quote(path), scratch));
    ASSERT_EQ(keys.size(), 150u);
    int since = 0;
    for (const std::string& k : keys) {
        since = k[0] == 'K' ? 0 : since + 1;
        EXPECT_LT(since, 60);
    }
    // The flash: frame 90, shown at 3.0 s.
    const auto times = lines(capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 " +
                                         quote(path), scratch));
    ASSERT_EQ(times.size(), 150u);
    ASSERT_TRUE(sh("ffmpeg -nostdin -v error -y -i " + quote(path) + " -map 0:v -f rawvideo -pix_fmt gray " + quote(scratch)));
    const std::vector<uint8_t> grey = readFile(scratch);
    ASSERT_EQ(grey.size(), 150u * 320 * 240);
    int flash = -1;
    for (int f = 0; f < 150 && flash < 0; ++f)
        if (grey[static_cast<size_t>(f) * 320 * 240 + 160 * 320 + 120] > 200) flash = f;
    ASSERT_EQ(flash, 90);
    const double flashTime = std::stod(times[90]);
    EXPECT_NEAR(flashTime, 3.0, 1e-6);
    // The sound: all 5 s, the beep where the flash is.
    long long onset = -1;
    const long long frames = decodedSound(path, scratch, &onset);
    EXPECT_NEAR(frames, kRate * 5, 1024);
    EXPECT_NEAR(onset / double(kRate), flashTime, 0.005) << "beep at sample " << onset;
}

TEST(VideoWriterFile, SoundtrackShorterAndLongerThanThePictures) {
    qxtest::TempDir tmp("writer-lengths");
    const std::string scratch = tmp.file("scratch");
    struct Case {
        const char* name;
        long long soundFrames;
    };
    for (const Case& c : {Case{"shorter", kRate / 4}, Case{"longer", kRate * 2}, Case{"none", 0}}) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.file(std::string(c.name) + ".mp4");
        ASSERT_TRUE(writeMovie(path, 160, 90, 30, -1, silence(c.soundFrames)));
        EXPECT_EQ(capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                              quote(path), scratch),
                  "30\n");
        const std::string audio = capture("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 " +
                                              quote(path), scratch);
        if (c.soundFrames == 0) {
            EXPECT_EQ(audio, "");  // no sound was ever appended: no sound track
        } else {
            EXPECT_EQ(audio, "aac\n");
            EXPECT_NEAR(decodedSound(path, scratch), c.soundFrames, 1024);
        }
    }
}

TEST(VideoWriterFile, OpenReplacesRefusesAndCancels) {
    qxtest::TempDir tmp("writer-open");
    const std::string path = tmp.file("out.mp4");
    writeBytes(path, {'o', 'l', 'd'});
    // Refused arguments, and movies that cannot start (a width below 2 for
    // 4:2:0 pictures, a sound rate the AAC encoder has no table for), leave
    // the earlier file as it was and no temporary file.
    struct Refused {
        int width, height, fps, rate;
    };
    for (const Refused& r : {Refused{0, 240, 30, kRate}, Refused{320, -1, 30, kRate}, Refused{320, 240, 0, kRate},
                             Refused{320, 240, 30, 0}, Refused{1, 1, 30, kRate}, Refused{320, 1, 30, kRate},
                             Refused{320, 240, 30, 12345}}) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height) + " " + std::to_string(r.fps) + " fps " +
                     std::to_string(r.rate) + " Hz");
        EXPECT_EQ(VideoWriter::open(path.c_str(), r.width, r.height, r.fps, r.rate), nullptr);
        EXPECT_EQ(readFile(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
        EXPECT_EQ(temporaries(tmp.path()), 0);
    }
    EXPECT_EQ(VideoWriter::open(nullptr, 320, 240, 30, kRate), nullptr);
    EXPECT_EQ(VideoWriter::open(tmp.file("no/such/folder/x.mp4").c_str(), 320, 240, 30, kRate), nullptr);

    // Nothing shows under the final name while the movie is written; closing
    // without finishing, or dropping the writer, removes what was written.
    const auto frame = flat(320, 240, 90);
    for (bool dropped : {false, true}) {
        auto writer = VideoWriter::open(path.c_str(), 320, 240, 30, kRate);
        ASSERT_NE(writer, nullptr);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer->frame(frame.data(), static_cast<long long>(frame.size()), i));
        EXPECT_EQ(readFile(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
        EXPECT_EQ(temporaries(tmp.path()), 1);
        if (dropped)
            writer.reset();
        else
            EXPECT_FALSE(writer->close(false));
        EXPECT_EQ(readFile(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
        EXPECT_EQ(temporaries(tmp.path()), 0);
    }
    // A finished movie replaces it.
    ASSERT_TRUE(writeMovie(path, 320, 240, 3, -1, {}));
    EXPECT_EQ(capture("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 " + quote(path),
                      tmp.file("scratch")),
              "3\n");
    EXPECT_EQ(temporaries(tmp.path()), 0);

    // An odd size is written at the even size below it.
    const std::string odd = tmp.file("odd.mp4");
    ASSERT_TRUE(writeMovie(odd, 161, 91, 3, -1, {}));
    EXPECT_EQ(capture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + quote(odd),
                      tmp.file("scratch")),
              "160,90\n");
}

// A real write failure: the file may not grow beyond 16 KiB. The frame that
// meets it fails with the platform's error; later frames report that the
// writer has left the writing state; close cancels and removes the file.
// Runs in a child process; its exit status says which step went wrong.
[[noreturn]] void writeUntilTheFileIsFull(const std::string& path) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16384, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto writer = VideoWriter::open(path.c_str(), 320, 240, 30, kRate);
    if (writer == nullptr) std::exit(2);
    // With a soundtrack the muxer interleaves and writes as it goes.
    const std::vector<float> sound = silence(kRate * 30);
    writer->setSound(sound.data(), static_cast<int>(sound.size()));
    std::vector<uint64_t> noise(320 * 240 / 2);
    uint64_t x = 88172645463325252ull;
    int i = 0;
    for (; i < 600; ++i) {
        for (auto& word : noise) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        if (!writer->frame(noise.data(), 320 * 240 * 4, i)) break;
    }
    if (i == 600 || writer->frame(noise.data(), 320 * 240 * 4, i + 1)) std::exit(3);
    if (writer->close(true)) std::exit(4);
    std::exit(readFile(path) != std::vector<uint8_t>{'o', 'l', 'd'} ? 5 : temporaries(parentOf(path)) != 0 ? 6 : 0);
}

// A movie whose trailer cannot be written (the file may not grow to its
// complete size) is not complete: close reports it, and the earlier file at
// the path stays. Exit status 0 when so.
[[noreturn]] void finishBeyondTheLimit(const std::string& path, long long limitBytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(limitBytes), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto writer = VideoWriter::open(path.c_str(), 160, 90, 30, kRate);
    if (writer == nullptr) std::exit(2);
    const std::vector<float> sound = silence(kRate);
    writer->setSound(sound.data(), static_cast<int>(sound.size()));
    const auto frame = flat(160, 90, 90);
    for (int i = 0; i < 30; ++i)
        if (!writer->frame(frame.data(), static_cast<long long>(frame.size()), i)) std::exit(3);  // too early
    if (writer->close(true)) std::exit(4);
    std::exit(readFile(path) != std::vector<uint8_t>{'o', 'l', 'd'} ? 5 : temporaries(parentOf(path)) != 0 ? 6 : 0);
}

TEST(VideoWriterFileDeathTest, TrailerFailureKeepsTheEarlierFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qxtest::TempDir tmp("writer-trailer");
    // The same movie without a limit: its complete size.
    const std::string whole = tmp.file("whole.mp4");
    {
        auto writer = VideoWriter::open(whole.c_str(), 160, 90, 30, kRate);
        ASSERT_NE(writer, nullptr);
        const std::vector<float> sound = silence(kRate);
        writer->setSound(sound.data(), static_cast<int>(sound.size()));
        const auto frame = flat(160, 90, 90);
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(writer->frame(frame.data(), static_cast<long long>(frame.size()), i));
        ASSERT_TRUE(writer->close(true));
    }
    const long long size = static_cast<long long>(std::filesystem::file_size(whole));
    const std::string path = tmp.file("kept.mp4");
    writeBytes(path, {'o', 'l', 'd'});
    // The index at the end is several hundred bytes: the limit falls inside it.
    EXPECT_EXIT(finishBeyondTheLimit(path, size - 100), testing::ExitedWithCode(0), "");
}

TEST(VideoWriterFileDeathTest, WriteFailureIsReportedAndCancelled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qxtest::TempDir tmp("writer-full");
    const std::string path = tmp.file("full.mp4");
    writeBytes(path, {'o', 'l', 'd'});
    EXPECT_EXIT(writeUntilTheFileIsFull(path), testing::ExitedWithCode(0),
                "Quavora video writer: (frame|sound) not appended \\(status 3\\): File too large\n"
                "(Quavora video writer: at frame [0-9]+\n)?"
                "Quavora video writer: video input not ready \\(status 3\\): File too large\n"
                "Quavora video writer: sound [0-9]+ of 1440000 frames, audio ready 0, video ready 0\n"
                "Quavora video writer: at frame [0-9]+\n");
}

}  // namespace
