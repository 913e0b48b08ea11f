// What transcription needs to know about a Whisper model file before handing
// it to whisper.cpp: its hyper-parameters, and which alignment heads (for word
// times by dynamic time warping) its path names and it can actually serve.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string_view>

namespace quavora {

// The eleven hyper-parameters at the head of a ggml Whisper model file.
struct WhisperModelShape {
    int32_t vocab = 0;
    int32_t audioContext = 0;
    int32_t audioState = 0;
    int32_t audioHeads = 0;
    int32_t audioLayers = 0;
    int32_t textContext = 0;
    int32_t textState = 0;
    int32_t textHeads = 0;
    int32_t textLayers = 0;
    int32_t mels = 0;
    int32_t fileType = 0;

    // Vocabularies of 51865 tokens and more carry language tokens.
    bool multilingual() const { return vocab >= 51865; }
};

// Reads the shape from the first bytes of a model file: the magic 0x67676d6c
// then eleven little-endian 32-bit integers. False for anything shorter or
// with another magic.
bool parseModelShape(const unsigned char* data, size_t size, WhisperModelShape& shape);

// Reads the shape of the model file at path. False when the path is not a
// regular file (a FIFO or a device is never opened for reading), cannot be
// read, or does not start with a model header.
bool readModelShape(const char* path, WhisperModelShape& shape);

// True when the file holds a whole model of this shape: the mel filters, the
// vocabulary and exactly the tensors such a model has, each with all of its
// data and under a name of its own, up to the end of the file. whisper.cpp
// reads a cut file (a partial download) until it notices, and then leaks
// every buffer it allocated; and it runs a file without weights as an empty
// test model on uninitialised memory.
bool modelFileComplete(const char* path, const WhisperModelShape& shape);

// The same for a model already open, of the given size in bytes (read from
// the start; the position is left anywhere).
bool modelFileComplete(FILE* file, int64_t size, const WhisperModelShape& shape);

// Alignment-head presets of whisper.cpp that a model path can name; the
// English-only models (".en") have heads of their own.
enum class AlignmentHeads {
    None,
    Tiny,
    Base,
    Small,
    Medium,
    LargeV2,
    LargeV3,
    LargeV3Turbo,
    TinyEn,
    BaseEn,
    SmallEn,
    MediumEn
};

// The preset the path names: the first of "large-v3-turbo", "large-v3",
// "large-v2", "medium", "small", "base", "tiny" found anywhere in the path,
// ignoring case (so folder names count). Where that name is followed by ".en"
// and then no letter ("ggml-base.en.bin", "ggml-small.en-q5_1.bin"), the
// English-only preset of that size. None when no name is found.
AlignmentHeads alignmentHeadsNamedBy(std::string_view path);

// True when a model of this shape has every text layer and head the preset
// reads. whisper.cpp fails to initialise (and then crashes while cleaning
// up) when asked for heads the model does not have.
bool modelHasAlignmentHeads(AlignmentHeads preset, const WhisperModelShape& shape);

}  // namespace quavora
