// libFuzzer target: the platform reader's container detection and decoding
// on any bytes under any name. The first byte picks the file's name (its
// extension guides FFmpeg's probing) and whether the path is a FIFO instead of
// a file; the rest is the file. Every name a playlist or list could point at
// beside the file is a FIFO without a writer: opening one would block, so a
// nested open shows up as a timeout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/platform_reader.h"

namespace {

const char* const kNames[] = {"song.mp3", "song.m4a", "song.wav", "song.aiff", "song.caf", "song.flac",
                              "song.aac", "song.ogg", "list.m3u8", "list.m3u", "list.ffconcat", "song.txt",
                              "song",     "C4.mp3",   "song.ts",   "song.mkv"};

// A private folder with the FIFOs that hostile lists name.
const std::string& folder() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/qx-reader-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) std::abort();
        const std::string d = made;
        for (const char* fifo : {"fifo.ts", "seg0.ts", "song.wav.ts", "other.wav", "other.mp3", "a.aac"})
            if (mkfifo((d + "/" + fifo).c_str(), 0600) != 0) std::abort();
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

    const std::string path = folder() + "/" + kNames[control & 15];
    ::unlink(path.c_str());
    if (control & 0x80) {
        // The path itself a FIFO: refused at once, never waited on.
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
    return 0;
}
