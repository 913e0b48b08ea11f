// Set-up of miniaudio's built-in decoders: one-time preparation before
// concurrent use, and opening a file through the project's file layer.
#pragma once

#include "miniaudio.h"

namespace quavora {

// miniaudio's FLAC decoder detects CPU features into unsynchronised globals
// on every open; doing the first open once, here, means later concurrent
// opens only read them. Call before any ma_decoder_init_*.
void prepareBuiltInDecoders();

// ma_decoder_init_file, but the file is opened by the file layer (openFile:
// regular files only, never blocking) instead of miniaudio's own fopen.
ma_result openBuiltInDecoder(char const* path, const ma_decoder_config& config, ma_decoder& decoder);

// True when a read of the file under a decoder from openBuiltInDecoder failed.
// miniaudio's decoders take a failed read for the end of the data, so the
// error is only seen here: check it before trusting an end.
bool builtInReadFailed(const ma_decoder& decoder);

}  // namespace quavora
