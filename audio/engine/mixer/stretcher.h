// Time stretch and pitch shift of the backing tracks. The render pipeline feeds
// it about tempo x b source frames per chunk and takes exactly b frames back;
// outputSeek restarts it so that its next output frame is a chosen source frame.
// The library behind it is hidden in its own file (stretcher_rubberband.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

namespace quavora {

class Stretcher {
public:
    static constexpr int kMaxInput = 16384;  // source frames per process call
    static constexpr int kMaxOutput = 2048;  // output frames per process call

    explicit Stretcher(int sampleRate);
    ~Stretcher();
    Stretcher(const Stretcher&) = delete;
    Stretcher& operator=(const Stretcher&) = delete;

    // Source frames per output frame (1 = normal speed). Invalid values (not
    // finite, 0 or below) are ignored. Takes effect at the next process call.
    void setTempo(double tempo);
    // Frequency multiplier of the transposition. The tonality limit (a fraction
    // of the sample rate) is recorded only: the library has no such control.
    void setTransposition(float factor, float tonalityLimit);
    float transposition() const { return factor_; }
    float tonalityLimit() const { return tonalityLimit_; }

    // Source frames that the restart reads before the frame it aligns to.
    int seekPadding() const;
    // Source frames, padding included, that a restart at `tempo` may read.
    int inputLatency() const;
    // Output frames a restart keeps ready ahead of the listener.
    int outputLatency() const;

    // Restarts the stretcher on inputs[0..k): frame seekPadding() of that input
    // becomes the next output frame. Returns how many of the k frames it used,
    // or -1 when `stop` became true first (the stretcher is then unusable until
    // the next restart). The expensive step of a restart: the library's reset
    // and the pre-roll through it, which also makes the library allocate.
    int outputSeek(int k, const std::atomic<bool>* stop = nullptr);
    // Consumes k frames of inputs and writes exactly b frames to outputs.
    void process(int k, int b);
    // Copies up to `frames` output frames that are already computed, without
    // running the library; the number copied. They are consumed.
    int takeReady(int frames, float* left, float* right);

    std::vector<float> inputLeft, inputRight;    // kMaxInput each
    std::vector<float> outputLeft, outputRight;  // kMaxOutput each
    float* inputs[2];
    float* outputs[2];

    // Output frames that process had to fill with silence because the
    // library had not produced them yet (0 in normal operation).
    long long underrunFrames() const { return underruns_; }

private:
    struct Impl;
    void feed(const float* left, const float* right, int frames);
    void take(int frames, float* left, float* right);

    std::unique_ptr<Impl> impl_;
    int sampleRate_;
    double tempo_ = 1.0;
    float factor_ = 1.0f;
    float tonalityLimit_ = 0.0f;
    long long underruns_ = 0;
};

}  // namespace quavora
