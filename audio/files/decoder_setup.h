// One-time set-up of miniaudio's built-in decoders before concurrent use.
#pragma once

namespace quavora {

// miniaudio's FLAC decoder detects CPU features into unsynchronised globals
// on every open; doing the first open once, here, means later concurrent
// opens only read them. Call before any ma_decoder_init_*.
void prepareBuiltInDecoders();

}  // namespace quavora
