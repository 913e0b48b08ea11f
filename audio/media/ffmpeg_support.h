// Small helpers shared by the media code on FFmpeg.
#pragma once

#include "media/ffmpeg_api.h"

#include <string>

namespace quavora::ff {

// The libraries log nothing in normal operation: FFmpeg's own messages about
// damaged input stay off standard error.
void quiet();

// Opens a local file for reading: always through the "file" protocol, so a
// path is never taken for a URL or another protocol. Null on failure.
AVFormatContext* openLocalFile(const char* path);

// FFmpeg's description of an error code.
std::string describe(int code);

}  // namespace quavora::ff
