// Waveform overview of a decoded-audio cache file: one peak level (0 to 1)
// per bucket of rate / valuesPerSecond frames, over both channels.
#pragma once

#include <cstdio>

namespace quavora {

// Fills out from the start with up to capacity values; the number written,
// 0 on any failure.
int waveform(char const* path, int valuesPerSecond, float* out, int capacity);

// The same over an open stream positioned at the header.
int waveformOf(FILE* file, int valuesPerSecond, float* out, int capacity);

}  // namespace quavora
