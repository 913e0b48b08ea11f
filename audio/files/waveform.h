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

// The widest vectors (bytes: 16, 32 or 64) the scan may use; by default the
// widest the machine has. For tests of each width.
void setWaveformVectorBytes(int bytes);

// How many values the file holds at that rate as it is now (its sample data
// in buckets, the last one partial), so that a caller sizes its buffer by
// what it will get rather than by what it allows; 0 on any failure.
long long waveformLength(char const* path, int valuesPerSecond);

}  // namespace quavora
