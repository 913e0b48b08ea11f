// Plain exported functions of lyrics transcription (audio/transcribe/).
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/failure_result.h"
#include "api/qx.h"
#include "transcribe/transcribe.h"

namespace {
// The text and its terminator are copied into malloc memory that the caller then holds; the result
// is null if allocation fails.
char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}
}  // namespace

extern "C" {

int qx_transcribe(const char* model, const float* samples, int count, const char* language, char** out) try {
    std::string document;
    std::string error;
    const bool ok = quavora::transcribe(model, samples, count, language, document, error);
    // On success *out receives the document, and on failure the error text; when out is null,
    // either text is dropped.
    if (out != nullptr) *out = copyText(ok ? document : error);
    // Only success gives 1, so the caller knows which of the two texts *out holds.
    return ok ? 1 : 0;
} QX_FAILS_WITH(0)

int qx_transcribe_progress(void) try { return quavora::transcribeProgress(); } QX_FAILS_WITH(0)

void qx_transcribe_cancel(void) try { quavora::cancelTranscription(); } QX_FAILS_WITH()

int qx_performance_cores(void) try { return quavora::performanceCores(); } QX_FAILS_WITH(0)

}  // extern "C"
