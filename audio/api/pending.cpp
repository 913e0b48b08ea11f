// Entry points whose engine work has not been built yet. Each answers as the
// plain layer does for a missing engine (or with its documented failure code)
// so that callers get a defined result. An entry moves out of this file when
// its subsystem lands.
#include <cmath>
#include <cstring>
#include <string>

#include "api/engine_record.h"

extern "C" {




int qx_transcribe(const char*, const float*, int, const char*, char** out) {
    static const char kMessage[] = "transcription is not available in this build";
    if (out != nullptr) {
        *out = static_cast<char*>(std::malloc(sizeof kMessage));
        if (*out != nullptr) std::memcpy(*out, kMessage, sizeof kMessage);
    }
    return 0;
}
int qx_transcribe_progress(void) { return 0; }
void qx_transcribe_cancel(void) {}
int qx_performance_cores(void) { return 0; }

}  // extern "C"
