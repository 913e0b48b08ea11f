// Song files that are not what they claim, and requests the cache cannot hold:
// playlists and concatenation lists under an audio name must neither hang on a
// FIFO they name nor read the other local files they list; output rates are
// those the engine plays; a source too long for the header's 32-bit frame
// count is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "files/decode.h"
#include "files/mono.h"
#include "files/platform_reader_ffmpeg.h"
#include "api/qx.h"
#include "fixtures.h"

using namespace fixtures;

namespace {

void writeText(const std::string& path, const std::string& text) {
    writeBytes(path, std::vector<unsigned char>(text.begin(), text.end()));
}

std::string hlsPlaylist(const std::string& segment) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10.0,\n" + segment +
           "\n#EXT-X-ENDLIST\n";
}

// A FIFO with a writer waiting on it: each time something opens it for
// reading, the writer's open returns, counts it and waits again, so a faulty
// reader sees an empty stream instead of blocking for ever.
class WatchedFifo {
public:
    explicit WatchedFifo(std::string path) : path_(std::move(path)) {
        ok_ = mkfifo(path_.c_str(), 0600) == 0;
        if (ok_)
            writer_ = std::thread([this] {
                while (!released_.load()) {
                    const int fd = ::open(path_.c_str(), O_WRONLY);
                    if (!released_.load() && fd >= 0) ++opens_;
                    if (fd >= 0) ::close(fd);
                    else if (errno != EINTR) break;
                }
            });
    }
    ~WatchedFifo() { release(); }
    bool ok() const { return ok_; }
    int opens() const { return opens_.load(); }
    // Stops the writer, opening the FIFO ourselves to let its last open return.
    void release() {
        if (!writer_.joinable()) return;
        released_ = true;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        writer_.join();
        if (fd >= 0) ::close(fd);
    }

private:
    std::string path_;
    bool ok_ = false;
    std::thread writer_;
    std::atomic<bool> released_{false};
    std::atomic<int> opens_{0};
};

}  // namespace

// Every way in (decoding to the cache, mono decoding for the piano, the
// platform reader itself) refuses a list of other files posing as a song:
// nothing is opened beside the file, so a FIFO named in it is never waited on,
// and a real song named in it is not read.
TEST(HostileSources, ListsOfOtherFilesAreNotFollowed) {
    qxtest::TempDir dir("hostile-lists");
    // Names a playlist may follow: a media extension and plain letters.
    const std::string song = dir.file("song.wav");
    ASSERT_TRUE(sh("sox -r 44100 -n -c 1 -b 16 " + quote(song) + " synth 0.5 sine 440"));
    WatchedFifo fifo(dir.file("fifo.ts"));
    ASSERT_TRUE(fifo.ok());

    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"x.mp3", hlsPlaylist(dir.file("fifo.ts"))},
        {"x.m3u8", hlsPlaylist(dir.file("fifo.ts"))},
        {"song.m3u", hlsPlaylist("song.wav")},
        {"C4.mp3", hlsPlaylist("fifo.ts")},  // relative to the playlist
        {"local.mp3", hlsPlaylist(song)},
        {"relative.m4a", hlsPlaylist("song.wav")},
        {"file-url.flac", hlsPlaylist("file:" + song)},
        {"list.mp3", "ffconcat version 1.0\nfile 'song.wav'\n"},
        {"fifo-list.wav", "ffconcat version 1.0\nfile fifo.ts\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        writeText(path, c.text);
        const std::string out = dir.file("out.qpcm");
        EXPECT_EQ(quavora::decodeFile(path.c_str(), out.c_str(), 48000, nullptr, nullptr), -1);
        EXPECT_FALSE(exists(out));
        std::vector<float> mono;
        EXPECT_FALSE(quavora::decodeMono(path.c_str(), 48000, 5.0, mono));
        EXPECT_TRUE(mono.empty());
        EXPECT_EQ(quavora::openFfmpegReaderByPath(path.c_str()), nullptr);
        EXPECT_EQ(quavora::openFfmpegReaderThroughCallbacks(path.c_str()), nullptr);
    }
    // A piano folder whose recording is such a list: nothing loads, and the
    // engine is destroyed at once.
    const std::string piano = dir.file("piano");
    std::filesystem::create_directories(piano);
    WatchedFifo pianoFifo(piano + "/fifo.ts");
    ASSERT_TRUE(pianoFifo.ok());
    writeText(piano + "/C4.mp3", "ffconcat version 1.0\nfile fifo.ts\n");
    const qx_handle engine = qx_create(48000);
    EXPECT_EQ(qx_load_piano(engine, piano.c_str()), 0);
    qx_destroy(engine);
    pianoFifo.release();
    EXPECT_EQ(pianoFifo.opens(), 0);
    fifo.release();
    EXPECT_EQ(fifo.opens(), 0);
    // The song itself still decodes: the refusal is of the lists only.
    EXPECT_EQ(quavora::decodeFile(song.c_str(), dir.file("song.qpcm").c_str(), 48000, nullptr, nullptr), 0);
}

// Output rates outside what the engine runs at are refused before anything is
// written (2e9 Hz once wrote 40 MB for 10 ms of audio); 0 and below keep the
// source's rate.
TEST(HostileSources, OutputRateIsOneTheEngineCanPlay) {
    qxtest::TempDir dir("hostile-rates");
    const std::string song = dir.file("short.wav");
    ASSERT_TRUE(sh("sox -r 44100 -n -c 1 -b 16 " + quote(song) + " synth 0.01 sine 440"));
    struct Case {
        int rate;
        int result;
        uint32_t stored;
    };
    const Case cases[] = {{2000000000, -1, 0}, {192001, -1, 0}, {7999, -1, 0}, {1, -1, 0},
                          {192000, 0, 192000}, {8000, 0, 8000}, {0, 0, 44100}, {-1, 0, 44100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const std::string out = dir.file("out.qpcm");
        std::remove(out.c_str());
        EXPECT_EQ(quavora::decodeFile(song.c_str(), out.c_str(), c.rate, nullptr, nullptr), c.result);
        if (c.result != 0) {
            EXPECT_FALSE(exists(out));
            EXPECT_EQ(temporariesBeside(out), 0);
            continue;
        }
        const Cache cache = readCache(out);
        ASSERT_TRUE(cache.valid);
        EXPECT_EQ(cache.header.rate, c.stored);
    }
}

namespace {
void putBe32(std::vector<unsigned char>& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
}
}  // namespace

// A real source whose frames at the output rate pass 2^32 - 1 cannot be
// counted by the header: it is refused with -3, at once, instead of being
// written under a count that wrapped. The source is an 8-bit mono Sun audio
// file at 8 kHz (a sparse 179 MB file of silence, 6.2 hours) decoded at 192 kHz.
TEST(HostileSources, SourceLongerThanTheFrameCountIsRefused) {
    qxtest::TempDir dir("hostile-long");
    const uint32_t frames = UINT32_MAX / 24 + 1000;
    std::vector<unsigned char> head;
    putBe32(head, 0x2E736E64);  // ".snd"
    putBe32(head, 24);          // where the samples begin
    putBe32(head, frames);      // bytes of samples
    putBe32(head, 2);           // 8-bit linear
    putBe32(head, 8000);
    putBe32(head, 1);
    const std::string source = dir.file("long.au");
    writeBytes(source, head);
    ASSERT_EQ(truncate(source.c_str(), static_cast<off_t>(head.size()) + frames), 0);

    const std::string out = dir.file("long.qpcm");
    EXPECT_EQ(quavora::decodeFile(source.c_str(), out.c_str(), 192000, nullptr, nullptr), -3);
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(temporariesBeside(out), 0);
}

// Destination names up to the longest a folder holds (255 bytes) are written,
// also where the temporary name beside them would be longer than that; a name
// in characters of several bytes is cut between characters.
TEST(HostileSources, LongestDestinationNamesAreWritten) {
    qxtest::TempDir dir("hostile-names");
    const std::string song = dir.file("s.wav");
    ASSERT_TRUE(sh("sox -r 44100 -n -c 1 -b 16 " + quote(song) + " synth 0.05 sine 440"));
    std::string accented;
    for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";  // é
    const std::vector<std::string> names = {std::string(243, 'a') + ".q", std::string(244, 'b'),
                                            std::string(250, 'c'), std::string(251, 'd') + ".qpc",
                                            accented + "x"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        const std::string out = dir.file(name);
        EXPECT_EQ(quavora::decodeFile(song.c_str(), out.c_str(), 0, nullptr, nullptr), 0);
        EXPECT_TRUE(readCache(out).valid);
        EXPECT_EQ(temporariesBeside(out), 0);
        // Written again over the first: replaced whole, nothing left beside it.
        EXPECT_EQ(quavora::decodeFile(song.c_str(), out.c_str(), 48000, nullptr, nullptr), 0);
        EXPECT_EQ(readCache(out).header.rate, 48000u);
        EXPECT_EQ(temporariesBeside(out), 0);
    }
    // A name longer than the folder holds cannot be put in place, and nothing is left.
    const std::string tooLong = dir.file(std::string(256, 'e'));
    EXPECT_EQ(quavora::decodeFile(song.c_str(), tooLong.c_str(), 0, nullptr, nullptr), -6);
    EXPECT_EQ(temporariesBeside(tooLong), 0);
}

namespace {

// A WAV file by hand: a format chunk for 16-bit mono at 8 kHz, then the given
// chunks, each as its four-letter name, its length and its bytes.
std::vector<unsigned char> riffWave(const std::vector<std::pair<std::string, std::vector<unsigned char>>>& chunks,
                                    const std::vector<std::pair<std::string, uint32_t>>& claimed = {}) {
    std::vector<unsigned char> out;
    auto u32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto tag = [&out](const std::string& t) { out.insert(out.end(), t.begin(), t.end()); };
    tag("RIFF");
    u32(0);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    const unsigned char format[16] = {1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0};
    out.insert(out.end(), format, format + 16);
    for (const auto& [name, bytes] : chunks) {
        tag(name);
        uint32_t length = static_cast<uint32_t>(bytes.size());
        for (const auto& [forged, value] : claimed)
            if (forged == name) length = value;
        u32(length);
        out.insert(out.end(), bytes.begin(), bytes.end());
        if (bytes.size() & 1) out.push_back(0);
    }
    const uint32_t riffLength = static_cast<uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<unsigned char>(riffLength >> (8 * i));
    return out;
}

long peakResidentKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

// A metadata chunk that claims far more than the file holds is refused before
// FFmpeg allocates (and clears) what it claims; a file whose chunks are whole
// still reads, its metadata after the audio included.
TEST(HostileSources, ForgedChunkLengthsAreRefusedWithoutTheMemoryTheyClaim) {
    qxtest::TempDir dir("hostile-chunks");
    std::vector<unsigned char> info = {'I', 'N', 'F', 'O', 'D', 'W', 'I', 'D', 0x54, 0x48, 0x3d, 0x30};
    info.resize(info.size() + 64, 'x');
    const std::string forged = dir.file("song.wav");
    writeBytes(forged, riffWave({{"LIST", info}}, {{"LIST", 0x6c636f1au}}));
    const long before = peakResidentKb();
    EXPECT_EQ(quavora::openPlatformReader(forged.c_str()), nullptr);
    EXPECT_LT(peakResidentKb() - before, 256L * 1024) << "the reader took what the forged chunk claims";

    std::vector<unsigned char> samples(1600);
    for (size_t i = 0; i < samples.size(); i += 2) samples[i + 1] = static_cast<unsigned char>(i % 64);
    const std::vector<unsigned char> name = {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M', 3, 0, 0, 0, 'a', 'h', 0, 0};
    const std::string whole = dir.file("whole.wav");
    writeBytes(whole, riffWave({{"data", samples}, {"LIST", name}}));
    auto reader = quavora::openPlatformReader(whole.c_str());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->lengthFrames(), 800);
}
