/*
 * Helpers over the ff:: calls: turning FFmpeg's log off once, opening local files through the file
 * protocol only, and turning error codes into text.
 */
#include "media/ffmpeg_support.h"

#include <mutex>

namespace quavora::ff {

void quiet() {
    static std::once_flag once;
    std::call_once(once, [] {
        // AV_LOG_INFO is FFmpeg's default, so a level that something else has already set is left
        // alone.
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_QUIET);
    });
}

AVFormatContext* openLocalFile(const char* path) {
    quiet();
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) return nullptr;
    format->protocol_whitelist = av_strdup("file");
    if (format->protocol_whitelist == nullptr) {
        avformat_free_context(format);
        return nullptr;
    }
    // The "file:" prefix keeps a path containing a colon from being read as another protocol.
    const std::string url = std::string("file:") + path;
    // avformat_open_input frees the context when it fails.
    if (avformat_open_input(&format, url.c_str(), nullptr, nullptr) < 0) return nullptr;
    return format;
}

std::string describe(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace quavora::ff
