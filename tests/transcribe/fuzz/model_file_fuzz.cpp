// libFuzzer target: a Whisper model file as transcription checks it before
// whisper.cpp loads it (header, mel filters, vocabulary, tensor records).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "transcribe/model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quavora::WhisperModelShape shape;
    if (!quavora::parseModelShape(data, size, shape)) return 0;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) return 0;
    quavora::modelFileComplete(file, static_cast<int64_t>(size), shape);
    std::fclose(file);
    return 0;
}
