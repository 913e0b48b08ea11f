// libFuzzer target: the video frame reader (demuxing, decoding, composition)
// on arbitrary bytes. Each input is written to one in-memory file, opened by
// path and read at a few times; damaged input must fail cleanly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("video", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return 0;
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) return 0;
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (auto reader = quavora::FrameReader::open(path.c_str())) {
        for (double t : {0.0, 0.04, 1.0, 0.5, 10.0, 0.0}) reader->read(t);
    }
    return 0;
}
