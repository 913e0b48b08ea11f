// The FFmpeg reader's two ways in, exposed for tests: by path (the file
// protocol only) and through the byte-source callbacks with a type hint.
#pragma once

#include <memory>

#include "files/platform_reader.h"

namespace quavora {

std::unique_ptr<PlatformReader> openFfmpegReaderByPath(char const* path);
std::unique_ptr<PlatformReader> openFfmpegReaderThroughCallbacks(char const* path);

}  // namespace quavora
