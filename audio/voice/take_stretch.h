// Stretches one stretch of a mono take ahead of playback, so that it lasts a
// chosen time at its own pitch: the library's offline mode (exact start and
// length) with its formant-preserving voice setting. Runs on the voice
// stretch worker, a block at a time, so that several takes can take turns.
// The library behind it is hidden in its own file (take_stretch_rubberband.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace quavora {

class TakeStretch {
public:
    static constexpr int kBlock = 4096;  // input frames per step

    // `input` (count frames, kept alive by the caller until done) is played
    // `ratio` times as long; `pitch` multiplies its frequencies (the take's
    // rate over the engine's, so that a take at another rate keeps its
    // pitch). `rate` is the engine's.
    TakeStretch(int rate, const float* input, size_t count, double ratio, double pitch);
    ~TakeStretch();
    TakeStretch(const TakeStretch&) = delete;
    TakeStretch& operator=(const TakeStretch&) = delete;

    // Feeds the next block and puts the output it gave into `out` (cleared
    // first); false once everything has come out.
    bool step(std::vector<float>& out);
    bool done() const { return done_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    const float* input_;
    size_t count_;
    size_t fed_ = 0;
    bool done_ = false;
    int idleSteps_ = 0;
};

}  // namespace quavora
