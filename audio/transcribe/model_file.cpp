/*
 * Checks a Whisper model file before whisper.cpp loads it. parseModelShape and readModelShape
 * decode the fixed header into a WhisperModelShape. modelFileComplete then walks the whole file
 * with ModelReader: header, mel filter table, vocabulary, and tensor records. Every length must
 * fit inside the known file size, and the tensor count must match what that shape implies.
 * alignmentHeadsNamedBy maps text in the path to a preset, and modelHasAlignmentHeads compares
 * that preset's needsOf against the shape. A shape read first feeds both checks.
 */
#include "transcribe/model_file.h"

#include <fcntl.h>
#include <ggml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace quavora {

namespace {
constexpr uint32_t kModelMagic = 0x67676d6c;  // "ggml"
// The magic plus eleven 32-bit fields: 48 bytes.
constexpr size_t kHeaderBytes = 4 + 11 * 4;

uint32_t littleEndian32(const unsigned char* p) {
    // Assembled byte by byte, so the result does not depend on the host's byte order.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The deepest text layer and widest head each preset's table reads, plus one.
struct PresetNeeds {
    int textLayers;
    int textHeads;
};
// These are lower bounds on textLayers and textHeads. None yields {0, 0}, but
// modelHasAlignmentHeads returns false before asking.
PresetNeeds needsOf(AlignmentHeads preset) {
    switch (preset) {
        case AlignmentHeads::Tiny: return {4, 6};
        case AlignmentHeads::Base: return {6, 8};
        case AlignmentHeads::Small: return {11, 10};
        case AlignmentHeads::Medium: return {24, 16};
        case AlignmentHeads::LargeV2: return {28, 20};
        case AlignmentHeads::LargeV3: return {26, 19};
        case AlignmentHeads::LargeV3Turbo: return {4, 15};
        case AlignmentHeads::TinyEn: return {4, 6};
        case AlignmentHeads::BaseEn: return {6, 8};
        case AlignmentHeads::SmallEn: return {12, 12};
        case AlignmentHeads::MediumEn: return {22, 16};
        case AlignmentHeads::None: break;
    }
    return {0, 0};
}
}  // namespace

bool parseModelShape(const unsigned char* data, size_t size, WhisperModelShape& shape) {
    if (data == nullptr || size < kHeaderBytes || littleEndian32(data) != kModelMagic) return false;
    int32_t values[11];
    // Fields are read unsigned and reinterpreted as int32, so negative counts can come out;
    // modelFileComplete refuses negative layer counts.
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
    // Only regular files are read. Otherwise got stays 0 and parseModelShape fails on the size
    // check.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // read may return fewer bytes than asked, so it loops; end of file or an error stops it
        // with got short.
        while (got < sizeof header) {
            const ssize_t n = ::read(fd, header + got, sizeof header - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    // Only the first got bytes count, so a short read fails before any unread part of header is
    // looked at.
    return parseModelShape(header, got, shape);
}

namespace {
// Sequential reader that tracks its position against a known size, so skip can refuse a length
// running past the end, and atEnd means the file was consumed exactly.
class ModelReader {
public:
    ModelReader(FILE* file, off_t size) : file_(file), size_(size) {}
    bool i32(int32_t& value) { return read(&value, sizeof value); }
    bool bytes(std::string& out, size_t n) {
        out.resize(n);
        return read(out.data(), n);
    }
    // Moves past n bytes that must all be in the file. Short runs (the
    // vocabulary's tokens) are read through the stream's buffer: a seek would
    // drop it and cost a system call per token.
    bool skip(uint64_t n) {
        // E.g. size 100 at position 90: skipping 20 fails without touching the stream.
        if (n > static_cast<uint64_t>(size_ - position_)) return false;
        if (n <= sizeof scratch_) return read(scratch_, static_cast<size_t>(n));
        if (::fseeko(file_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
        position_ += static_cast<off_t>(n);
        return true;
    }
    bool atEnd() const { return position_ == size_; }

private:
    bool read(void* to, size_t n) {
        if (n == 0) return true;
        // A short read, such as a file shorter than the size given, fails here.
        if (std::fread(to, 1, n, file_) != n) return false;
        position_ += static_cast<off_t>(n);
        return true;
    }

    FILE* file_;
    off_t size_;
    off_t position_ = 0;
    char scratch_[256];
};
}  // namespace

bool modelFileComplete(const char* path, const WhisperModelShape& shape) {
    const int fd = path != nullptr ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Once fdopen succeeds, fclose closes the descriptor. If it fails, the descriptor is still
    // open and is closed by hand below.
    std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
    if (!file) {
        ::close(fd);
        return false;
    }
    return modelFileComplete(file.get(), st.st_size, shape);
}

bool modelFileComplete(FILE* file, int64_t size, const WhisperModelShape& shape) {
    // Capping layer counts at 1000 keeps the expected tensor count small: at most 11 + 15000 +
    // 24000 = 39011.
    if (file == nullptr || size < 0 || shape.audioLayers < 0 || shape.textLayers < 0 || shape.audioLayers > 1000 ||
        shape.textLayers > 1000 || ::fseeko(file, 0, SEEK_SET) != 0) {
        return false;
    }
    ModelReader in(file, static_cast<off_t>(size));
    int32_t mels = 0, fftBins = 0, tokens = 0;
    // After the header come the mel and FFT-bin counts and a table of 4 bytes per pair. Its size
    // is computed in 64 bits, e.g. 80 by 201 gives 64320 bytes.
    if (!in.skip(kHeaderBytes) || !in.i32(mels) || !in.i32(fftBins) || mels < 0 || fftBins < 0 ||
        !in.skip(uint64_t{4} * static_cast<uint64_t>(mels) * static_cast<uint64_t>(fftBins)) || !in.i32(tokens) ||
        tokens < 0) {
        return false;
    }
    for (int32_t i = 0; i < tokens; ++i) {
        int32_t length = 0;
        // Each vocabulary entry is a length and then that many bytes. A negative length cast to
        // uint32 becomes huge (-1 gives 4294967295), so skip refuses it.
        if (!in.i32(length) || !in.skip(static_cast<uint32_t>(length))) return false;
    }

    // E.g. 4 audio and 4 text layers expect 11 + 60 + 96 = 167 tensors.
    const int expected = 11 + 15 * shape.audioLayers + 24 * shape.textLayers;
    std::set<std::string> names;
    // Tensor records run until the file is consumed exactly; a record cut short fails on a read or
    // skip.
    while (!in.atEnd()) {
        int32_t dims = 0, nameLength = 0, type = 0;
        if (!in.i32(dims) || !in.i32(nameLength) || !in.i32(type)) return false;
        if (dims < 1 || dims > 4 || nameLength < 1 || nameLength > 256 || type < 0 || type >= GGML_TYPE_COUNT) {
            return false;
        }
        const auto ggmlType = static_cast<ggml_type>(type);
        // A type stores elements in blocks of block elements, each taking blockBytes bytes.
        const uint64_t block = static_cast<uint64_t>(ggml_blck_size(ggmlType));
        const uint64_t blockBytes = ggml_type_size(ggmlType);
        if (block == 0 || blockBytes == 0) return false;  // a type no longer served
        uint64_t elements = 1;
        for (int32_t d = 0; d < dims; ++d) {
            int32_t extent = 0;
            if (!in.i32(extent) || extent < 1) return false;
            elements *= static_cast<uint64_t>(extent);
            if (elements > (uint64_t{1} << 40)) return false;
        }
        std::string name;
        // The element count must fill whole blocks: 100 elements in blocks of 32 fail, while 4096
        // in blocks of 32 at 18 bytes skip 128 * 18 = 2304 bytes. A repeated name fails the set
        // insertion.
        if (elements % block != 0 || !in.bytes(name, static_cast<size_t>(nameLength)) ||
            !names.insert(name).second || !in.skip(elements / block * blockBytes)) {
            return false;
        }
        // Stops as soon as there are more distinct tensors than the shape allows, rather than
        // reading on.
        if (static_cast<int>(names.size()) > expected) return false;
    }
    // Fewer tensors than expected also fails, e.g. a file holding only the header and vocabulary.
    return static_cast<int>(names.size()) == expected;
}

AlignmentHeads alignmentHeadsNamedBy(std::string_view path) {
    std::string lower(path);
    // ASCII only: the names are ASCII, and the process locale must not matter.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Entries are tried in table order, and the first one found anywhere in the path wins.
    // "large-v3-turbo" comes before "large-v3" so the longer name is matched first.
    static constexpr struct {
        std::string_view name;
        AlignmentHeads preset;
        AlignmentHeads english;  // the English-only model of that size
    } kNames[] = {
        {"large-v3-turbo", AlignmentHeads::LargeV3Turbo, AlignmentHeads::LargeV3Turbo},
        {"large-v3", AlignmentHeads::LargeV3, AlignmentHeads::LargeV3},
        {"large-v2", AlignmentHeads::LargeV2, AlignmentHeads::LargeV2},
        {"medium", AlignmentHeads::Medium, AlignmentHeads::MediumEn},
        {"small", AlignmentHeads::Small, AlignmentHeads::SmallEn},
        {"base", AlignmentHeads::Base, AlignmentHeads::BaseEn},
        {"tiny", AlignmentHeads::Tiny, AlignmentHeads::TinyEn},
    };
    constexpr std::string_view kEnglish = ".en";
    for (const auto& entry : kNames) {
        size_t at = lower.find(entry.name);
        if (at == std::string::npos) continue;
        // Any occurrence of the name marked English-only makes the model one.
        for (; at != std::string::npos; at = lower.find(entry.name, at + 1)) {
            const size_t after = at + entry.name.size();
            if (lower.compare(after, kEnglish.size(), kEnglish) != 0) continue;
            const size_t next = after + kEnglish.size();
            // ".en" counts only at the end of the path or before a non-letter. "base.en.bin" gives
            // BaseEn; in "base.english", 'g' follows, so later occurrences are tried and Base is
            // the fallback.
            if (next == lower.size() || lower[next] < 'a' || lower[next] > 'z') return entry.english;
        }
        return entry.preset;
    }
    return AlignmentHeads::None;
}

bool modelHasAlignmentHeads(AlignmentHeads preset, const WhisperModelShape& shape) {
    if (preset == AlignmentHeads::None) return false;
    const PresetNeeds needs = needsOf(preset);
    // E.g. Small needs 11 text layers and 10 heads, so a shape of 12 layers and 12 heads passes
    // and one of 4 layers does not.
    return shape.textLayers >= needs.textLayers && shape.textHeads >= needs.textHeads;
}

}  // namespace quavora
