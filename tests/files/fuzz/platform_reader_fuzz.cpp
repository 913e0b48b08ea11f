// libFuzzer target: the platform reader's container detection and decoding
// on any bytes under any name. The first byte picks the file's name (its
// extension guides FFmpeg's probing) or, with its top bit, a FIFO without a
// writer as the path instead of a file (refused at once, or the run blocks);
// the rest is the file. Every name a playlist or list could point at beside
// the file is a FIFO with a writer waiting on it: a nested open wakes the
// writer, which counts it, and the input is reported as a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "files/platform_reader.h"

namespace {

const char* const kNames[] = {"song.mp3", "song.m4a", "song.wav", "song.aiff", "song.caf", "song.flac",
                              "song.aac", "song.ogg", "list.m3u8", "list.m3u", "list.ffconcat", "song.txt",
                              "song",     "C4.mp3",   "song.ts",   "song.mkv"};
const char* const kFifos[] = {"fifo.ts", "seg0.ts", "other.wav", "other.mp3", "a.aac"};

std::atomic<int> fifoOpens{0};

// A private folder with the watched FIFOs (made once; the writers live as
// long as the process).
const std::string& folder() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/qx-reader-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) std::abort();
        const std::string d = made;
        for (const char* name : kFifos) {
            const std::string path = d + "/" + name;
            if (mkfifo(path.c_str(), 0600) != 0) std::abort();
            std::thread([path] {
                for (;;) {
                    const int fd = ::open(path.c_str(), O_WRONLY);
                    if (fd >= 0) {
                        ++fifoOpens;
                        ::close(fd);
                    } else if (errno != EINTR) {
                        return;
                    }
                }
            }).detach();
        }
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    quavora::typeHintFromBytes(data, size);

    const std::string& dir = folder();
    const std::string path = dir + "/" + kNames[control & 15];
    if (control & 0x80) {
        // The path itself a FIFO: refused without waiting for a writer.
        if (mkfifo(path.c_str(), 0600) != 0) std::abort();
        if (quavora::openPlatformReader(path.c_str())) __builtin_trap();
        ::unlink(path.c_str());
        return 0;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    if (auto reader = quavora::openPlatformReader(path.c_str())) {
        const int channels = reader->channels();
        if (channels < 1 || reader->sampleRate() < 1 || reader->lengthFrames() < 0) __builtin_trap();
        // A bounded read: enough to decode through small inputs, never a long one.
        std::vector<float> block(static_cast<size_t>(channels) * 1024);
        for (int i = 0; i < 64; ++i) {
            const long long got = reader->read(block.data(), 1024);
            if (got < -1 || got > 1024) __builtin_trap();
            if (got <= 0) break;
        }
    }
    ::unlink(path.c_str());
    // Nothing beside the file was opened.
    if (fifoOpens.load() != 0) __builtin_trap();
    return 0;
}
