// The reverb shared by all voice takes: a send effect whose mono input is the
// voice bus and whose stereo output is added to the engine's output. A
// Schroeder-Moorer network in the Freeverb arrangement: a 25 ms pre-delay and
// two one-pole filters (7 kHz low-pass, 250 Hz high-pass) condition the input,
// then each channel runs eight damped feedback combs in parallel and four
// all-passes in series; the right channel's lines are 23 samples (at 44.1 kHz)
// longer than the left's, which decorrelates the two sides. The reverb clears
// itself once its input and output have fallen silent and then costs one scan
// of the input per chunk. Its output counts as fallen silent only once the
// last sound has passed the pre-delay and every comb: a click shorter than a
// device buffer is still inside the lines when the next, silent buffer comes.
//
// Render thread only, except the send level, which any thread may set.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quavora {

class Reverb {
public:
    static constexpr int kCombs = 8;      // per channel
    static constexpr int kAllpasses = 4;  // per channel

    explicit Reverb(int rate);
    Reverb(const Reverb&) = delete;
    Reverb& operator=(const Reverb&) = delete;

    // ---- any thread ----
    // Send level clamped to 0..1; negative values and NaN give 0.
    void setSend(float send);
    float send() const { return send_.load(std::memory_order_relaxed); }

    // ---- render thread ----
    // Reads `frames` mono samples from `in` and adds the wet stereo signal into
    // the interleaved stereo `out`.
    void process(const float* in, float* out, int frames);
    // Zeroes every line and filter state; the read positions stay where they are.
    void clear();
    // Cleared, and no input since.
    bool silent() const { return silent_; }

    // Line lengths in samples: comb k and all-pass j of channel 0 (left) or 1 (right), and the pre-delay.
    int combLength(int channel, int k) const;
    int allpassLength(int channel, int j) const;
    int preDelayLength() const { return static_cast<int>(preDelay_.size()); }

private:
    struct Comb {
        std::vector<float> line;
        int64_t index = 0;
        float feedback = 0.84f;
        float damp = 0.2f;
        float store = 0.0f;
    };
    struct Allpass {
        std::vector<float> line;
        int64_t index = 0;
    };
    static constexpr int kBlock = 2048;  // frames processed per pass over the lines

    void processBlock(const float* in, float* out, int frames, float g, float& peak);

    std::atomic<float> send_{0.0f};
    std::array<Comb, 2 * kCombs> combs_;           // left eight, then right eight
    std::array<Allpass, 2 * kAllpasses> allpasses_;  // left four, then right four
    std::vector<float> preDelay_;
    int64_t preIndex_ = 0;
    float highPassCoef_;
    float lowPassCoef_;
    float lowPassState_ = 0.0f;
    float highPassState_ = 0.0f;
    bool silent_ = true;
    int64_t quietFrames_ = 0;  // frames of silent input since the last sound
    int64_t latency_;          // frames for a sound to reach the output of every comb
    // One block of the conditioned input and of one channel's signal.
    std::vector<float> conditioned_;
    std::vector<float> channel_;
};

}  // namespace quavora
