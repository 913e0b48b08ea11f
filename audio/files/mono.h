// Mono decoding of an audio file into float samples at a given rate, limited
// to a maximum duration (used for the piano recordings).
#pragma once

#include <vector>

namespace quavora {

// Replaces samples with at most rate x maxSeconds mono samples of the file at
// the given rate. True when at least one sample was decoded. When no decoder
// opens the file the vector is left as it was.
bool decodeMono(char const* path, int rate, double maxSeconds, std::vector<float>& samples);

}  // namespace quavora
