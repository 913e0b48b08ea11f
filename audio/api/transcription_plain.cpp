// Plain exported functions of lyrics transcription (audio/transcribe/).
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/qx.h"
#include "transcribe/transcribe.h"

namespace {
char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}
}  // namespace

extern "C" {

int qx_transcribe(const char* model, const float* samples, int count, const char* language, char** out) {
    std::string document;
    std::string error;
    const bool ok = quavora::transcribe(model, samples, count, language, document, error);
    if (out != nullptr) *out = copyText(ok ? document : error);
    return ok ? 1 : 0;
}

int qx_transcribe_progress(void) { return quavora::transcribeProgress(); }

void qx_transcribe_cancel(void) { quavora::cancelTranscription(); }

int qx_performance_cores(void) { return quavora::performanceCores(); }

}  // extern "C"
