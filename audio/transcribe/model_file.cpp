#include "transcribe/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace quavora {

namespace {
constexpr uint32_t kModelMagic = 0x67676d6c;  // "ggml"
constexpr size_t kHeaderBytes = 4 + 11 * 4;

uint32_t littleEndian32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The deepest text layer and widest head each preset's table reads, plus one.
struct PresetNeeds {
    int textLayers;
    int textHeads;
};
PresetNeeds needsOf(AlignmentHeads preset) {
    switch (preset) {
        case AlignmentHeads::Tiny: return {4, 6};
        case AlignmentHeads::Base: return {6, 8};
        case AlignmentHeads::Small: return {11, 10};
        case AlignmentHeads::Medium: return {24, 16};
        case AlignmentHeads::LargeV2: return {28, 20};
        case AlignmentHeads::LargeV3: return {26, 19};
        case AlignmentHeads::LargeV3Turbo: return {4, 15};
        case AlignmentHeads::None: break;
    }
    return {0, 0};
}
}  // namespace

bool parseModelShape(const unsigned char* data, size_t size, WhisperModelShape& shape) {
    if (data == nullptr || size < kHeaderBytes || littleEndian32(data) != kModelMagic) return false;
    int32_t values[11];
    for (int i = 0; i < 11; ++i) values[i] = static_cast<int32_t>(littleEndian32(data + 4 + 4 * i));
    shape = WhisperModelShape{values[0], values[1], values[2], values[3], values[4], values[5],
                              values[6], values[7], values[8], values[9], values[10]};
    return true;
}

bool readModelShape(const char* path, WhisperModelShape& shape) {
    if (path == nullptr || *path == '\0') return false;
    // Non-blocking, so that opening a FIFO returns at once; it is then refused
    // as not being a regular file.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    unsigned char header[kHeaderBytes];
    size_t got = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while (got < sizeof header) {
            const ssize_t n = ::read(fd, header + got, sizeof header - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return parseModelShape(header, got, shape);
}

AlignmentHeads alignmentHeadsNamedBy(std::string_view path) {
    std::string lower(path);
    // ASCII only: the names are ASCII, and the process locale must not matter.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr struct {
        const char* name;
        AlignmentHeads preset;
    } kNames[] = {
        {"large-v3-turbo", AlignmentHeads::LargeV3Turbo},
        {"large-v3", AlignmentHeads::LargeV3},
        {"large-v2", AlignmentHeads::LargeV2},
        {"medium", AlignmentHeads::Medium},
        {"small", AlignmentHeads::Small},
        {"base", AlignmentHeads::Base},
        {"tiny", AlignmentHeads::Tiny},
    };
    for (const auto& entry : kNames) {
        if (lower.find(entry.name) != std::string::npos) return entry.preset;
    }
    return AlignmentHeads::None;
}

bool modelHasAlignmentHeads(AlignmentHeads preset, const WhisperModelShape& shape) {
    if (preset == AlignmentHeads::None) return false;
    const PresetNeeds needs = needsOf(preset);
    return shape.textLayers >= needs.textLayers && shape.textHeads >= needs.textHeads;
}

}  // namespace quavora
