// The FFmpeg reader's two ways in, exposed for tests: probing the file's bytes
// and name, and with the input format hinted by the first bytes. Both read the
// file through the file layer.
#pragma once

#include <memory>

#include "files/platform_reader.h"

namespace quavora {

std::unique_ptr<PlatformReader> openFfmpegReaderByPath(char const* path);
std::unique_ptr<PlatformReader> openFfmpegReaderThroughCallbacks(char const* path);

}  // namespace quavora
