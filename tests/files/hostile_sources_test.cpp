// Song files that are not what they claim: playlists and concatenation lists
// under an audio name must neither hang on a FIFO they name nor read the other
// local files they list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "files/decode.h"
#include "files/mono.h"
#include "files/platform_reader_ffmpeg.h"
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
    fifo.release();
    EXPECT_EQ(fifo.opens(), 0);
    // The song itself still decodes: the refusal is of the lists only.
    EXPECT_EQ(quavora::decodeFile(song.c_str(), dir.file("song.qpcm").c_str(), 48000, nullptr, nullptr), 0);
}
