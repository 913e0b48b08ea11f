// Reading a model's hyper-parameters and choosing the alignment heads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_util.h"
#include "support/whisper_model.h"
#include "transcribe/model_file.h"

namespace {

using quavora::AlignmentHeads;
using quavora::WhisperModelShape;

// The order of the table pins the lookup rules: when a path names two presets, the name tried
// first wins wherever it sits, so "small" in the file name beats the "tiny" folder. Case does not
// matter ("TINY.EN", "GGML-BASE.BIN"), and large-v1, a path naming no size and the empty path all
// give None.
TEST(ModelFile, PresetIsTheFirstNameFoundAnywhereInThePath) {
    const struct {
        const char* path;
        AlignmentHeads heads;
    } cases[] = {
        {"/models/ggml-large-v3-turbo.bin", AlignmentHeads::LargeV3Turbo},
        {"/models/ggml-large-v3.bin", AlignmentHeads::LargeV3},
        {"/models/ggml-large-v2-q5.bin", AlignmentHeads::LargeV2},
        {"/models/ggml-large-v1.bin", AlignmentHeads::None},
        {"/models/ggml-medium.en.bin", AlignmentHeads::MediumEn},  // English-only: heads of their own
        {"/models/ggml-small.en.bin", AlignmentHeads::SmallEn},
        {"/models/ggml-base.en-q5_1.bin", AlignmentHeads::BaseEn},
        {"/models/TINY.EN/model.bin", AlignmentHeads::TinyEn},
        {"/models/ggml-tiny.english.bin", AlignmentHeads::Tiny},  // ".en" then a letter is not the mark
        {"/models/ggml-large-v3.en.bin", AlignmentHeads::LargeV3},  // no English-only large model exists
        {"/models/GGML-BASE.BIN", AlignmentHeads::Base},
        {"/models/ggml-tiny.bin", AlignmentHeads::Tiny},
        {"/models/tiny/ggml-small.bin", AlignmentHeads::Small},  // "small" is tried before "tiny"
        {"/home/base/whisper.bin", AlignmentHeads::Base},       // folder names count
        {"/models/whisper.bin", AlignmentHeads::None},
        {"", AlignmentHeads::None},
    };
    // Streaming the path after the expectation names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(quavora::alignmentHeadsNamedBy(c.path), c.heads) << c.path;
}

// Each row gives the least text layers and heads per layer a preset reads: the exact shape is
// accepted, while one layer fewer or one head fewer is refused, so the check is a lower bound on
// both fields at once.
TEST(ModelFile, PresetIsUsedOnlyWhenTheModelHasItsLayersAndHeads) {
    const struct {
        AlignmentHeads heads;
        int layers;
        int headsPerLayer;
    } needs[] = {
        {AlignmentHeads::Tiny, 4, 6},     {AlignmentHeads::Base, 6, 8},     {AlignmentHeads::Small, 11, 10},
        {AlignmentHeads::Medium, 24, 16}, {AlignmentHeads::LargeV2, 28, 20}, {AlignmentHeads::LargeV3, 26, 19},
        {AlignmentHeads::LargeV3Turbo, 4, 15}, {AlignmentHeads::TinyEn, 4, 6},    {AlignmentHeads::BaseEn, 6, 8},
        {AlignmentHeads::SmallEn, 12, 12},    {AlignmentHeads::MediumEn, 22, 16},
    };
    for (const auto& n : needs) {
        WhisperModelShape shape;
        shape.textLayers = n.layers;
        shape.textHeads = n.headsPerLayer;
        EXPECT_TRUE(quavora::modelHasAlignmentHeads(n.heads, shape));
        shape.textLayers = n.layers - 1;
        EXPECT_FALSE(quavora::modelHasAlignmentHeads(n.heads, shape));
        shape.textLayers = n.layers;
        shape.textHeads = n.headsPerLayer - 1;
        EXPECT_FALSE(quavora::modelHasAlignmentHeads(n.heads, shape));
    }
    // None is refused even on a shape that meets every row's needs (32 layers against the largest
    // 28, 20 heads against the largest 20).
    WhisperModelShape large;
    large.textLayers = 32;
    large.textHeads = 20;
    EXPECT_FALSE(quavora::modelHasAlignmentHeads(AlignmentHeads::None, large));
}

// After the four magic bytes come eleven 32-bit integers, 48 bytes in all; filling them with 100
// to 110 shows which slot each field comes from: vocab is the first (100), text heads the eighth
// (107), text layers the ninth (108) and file type the eleventh (110).
TEST(ModelFile, ShapeIsReadFromTheHeader) {
    unsigned char header[48] = {0x6c, 0x6d, 0x67, 0x67};
    for (int i = 0; i < 11; ++i) {
        const int32_t value = 100 + i;
        // memcpy lays each value out in host byte order.
        std::memcpy(header + 4 + 4 * i, &value, 4);
    }
    WhisperModelShape shape;
    ASSERT_TRUE(quavora::parseModelShape(header, sizeof header, shape));
    EXPECT_EQ(shape.vocab, 100);
    EXPECT_EQ(shape.textHeads, 107);
    EXPECT_EQ(shape.textLayers, 108);
    EXPECT_EQ(shape.fileType, 110);
    // A buffer one byte under the 48-byte header is refused, and so is a full header whose first
    // magic byte is changed.
    EXPECT_FALSE(quavora::parseModelShape(header, sizeof header - 1, shape));
    header[0] = 0;
    EXPECT_FALSE(quavora::parseModelShape(header, sizeof header, shape));
}

// A missing file, a directory and a null path all give false.
TEST(ModelFile, OnlyRegularFilesAreRead) {
    qxtest::TempDir dir("model-file");
    WhisperModelShape shape;
    EXPECT_FALSE(quavora::readModelShape(dir.file("missing.bin").c_str(), shape));
    EXPECT_FALSE(quavora::readModelShape(dir.path().c_str(), shape));
    EXPECT_FALSE(quavora::readModelShape(nullptr, shape));

    // A FIFO without a writer would block a plain open forever.
    const std::string fifo = dir.file("model.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The time bound shows the FIFO is refused without waiting for a writer that never comes; five
    // seconds leaves room for a slow machine.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(quavora::readModelShape(fifo.c_str(), shape));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // Four bytes make a regular file that is still shorter than the 48-byte header.
    const std::string shortFile = dir.file("short.bin");
    FILE* f = std::fopen(shortFile.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("lmgg", f);
    std::fclose(f);
    EXPECT_FALSE(quavora::readModelShape(shortFile.c_str(), shape));
}

// A design this small keeps the weights to a few bytes; the shape is read back from the written
// file, so the checks below compare tensor records against the same layer counts the writer used.
TEST(ModelFile, OnlyAWholeModelIsComplete) {
    qxtest::TempDir dir("model-whole");
    qxtest::WhisperModelDesign design;
    design.vocab = 6;
    design.state = 2;
    design.audioHeads = design.textHeads = 1;
    design.audioLayers = 2;
    design.textLayers = 1;
    design.audioContext = design.textContext = 2;
    design.mels = 1;
    design.words = {" a", "b"};
    const std::string path = dir.file("model.bin");
    ASSERT_TRUE(qxtest::writeWhisperModel(path, design));
    WhisperModelShape shape;
    ASSERT_TRUE(quavora::readModelShape(path.c_str(), shape));
    EXPECT_TRUE(quavora::modelFileComplete(path.c_str(), shape));

    // The whole model is held as a string so each variant can cut it or add to it.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Each variant is written as its own file but checked against the original's shape, so only
    // the bytes differ.
    auto variant = [&](const std::string& name, const std::string& content) {
        const std::string p = dir.file(name);
        std::ofstream(p, std::ios::binary) << content;
        return quavora::modelFileComplete(p.c_str(), shape);
    };
    EXPECT_FALSE(variant("cut", bytes.substr(0, bytes.size() - 1)));          // last tensor short
    EXPECT_FALSE(variant("trailing", bytes + "x"));                             // a record that is not one
    // Sixteen bytes (2 * 4 * 2) off the end, a deeper cut than the one-byte case above.
    const size_t tensors = bytes.size() - 2 * 4 * 2;                              // cut inside the data
    EXPECT_FALSE(variant("inside", bytes.substr(0, tensors)));
    // The file stays the same in the next two checks; only the expected shape changes, so they
    // fail on the count of tensor records alone.
    WhisperModelShape deeper = shape;
    deeper.textLayers = 2;  // a tensor missing
    EXPECT_FALSE(quavora::modelFileComplete(path.c_str(), deeper));
    WhisperModelShape shallower = shape;
    shallower.audioLayers = 1;  // a tensor too many
    EXPECT_FALSE(quavora::modelFileComplete(path.c_str(), shallower));
    // A path with no file gives false rather than an error.
    EXPECT_FALSE(quavora::modelFileComplete(dir.file("missing").c_str(), shape));
}

}  // namespace
