/*
 * Opens FFmpeg's shared libraries with dlopen, at most once for the process, and resolves each
 * function named in QX_FFMPEG_FUNCTIONS with dlsym into the table that the ff:: call objects read
 * through functions(). load runs resolve under a once_flag and keeps its answer. The table is
 * filled only when every library opened and every function resolved; otherwise loaded stays false
 * for the process and functions() ends it.
 */
#include "media/ffmpeg_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quavora::ff {
namespace {

Functions table{};
bool loaded = false;

// Opens one of FFmpeg's libraries by its shared-object name, kept open for
// the process. libavformat first: it brings the others it needs.
void* open(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

bool resolve() {
    void* avformat = open(QX_AVFORMAT_LIBRARY);
    void* avcodec = open(QX_AVCODEC_LIBRARY);
    void* avutil = open(QX_AVUTIL_LIBRARY);
    void* swresample = open(QX_SWRESAMPLE_LIBRARY);
    void* swscale = open(QX_SWSCALE_LIBRARY);
    if (avformat == nullptr || avcodec == nullptr || avutil == nullptr || swresample == nullptr ||
        swscale == nullptr)
        return false;
    // Filled in a local copy, so the shared table changes only when every symbol was found.
    Functions found{};
    bool complete = true;
#define QX_FF_RESOLVE(library, name)                                                   \
    found.name = reinterpret_cast<decltype(found.name)>(dlsym(library, #name));        \
    complete = complete && found.name != nullptr;
    QX_FFMPEG_FUNCTIONS(QX_FF_RESOLVE)
#undef QX_FF_RESOLVE
    if (!complete) return false;
    table = found;
    return true;
}

}  // namespace

bool load() {
    static std::once_flag once;
    // The answer is kept: a failed load is not tried again on later calls.
    std::call_once(once, [] { loaded = resolve(); });
    return loaded;
}

const Functions& functions() {
    if (!load()) {
        std::fputs("quavora: FFmpeg was called without its libraries\n", stderr);
        std::abort();
    }
    return table;
}

}  // namespace quavora::ff
