// The shared reverb on its own: line lengths, the silent gap after an impulse,
// the decaying tail and the reverb clearing itself, the send level, and the
// same output whatever the chunk sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "voice/reverb.h"

using quavora::Reverb;

namespace {

// Renders `in` through the reverb in chunks of `chunk` frames; interleaved stereo.
std::vector<float> run(Reverb& r, const std::vector<float>& in, int chunk) {
    std::vector<float> out(2 * in.size(), 0.0f);
    for (size_t done = 0; done < in.size();) {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(chunk), in.size() - done));
        r.process(in.data() + done, out.data() + 2 * done, n);
        done += static_cast<size_t>(n);
    }
    return out;
}

TEST(Reverb, LineLengthsFollowTheRate) {
    const int combs[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    const int allpasses[4] = {556, 441, 341, 225};
    Reverb at44(44100);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(at44.combLength(0, k), combs[k]);
        EXPECT_EQ(at44.combLength(1, k), combs[k] + 23);
    }
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(at44.allpassLength(0, j), allpasses[j]);
        EXPECT_EQ(at44.allpassLength(1, j), allpasses[j] + 23);
    }
    EXPECT_EQ(at44.preDelayLength(), 1102);

    const int left48[8] = {1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760};
    const int right48[8] = {1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785};
    const int allpass48[4] = {605, 480, 371, 244};
    Reverb at48(48000);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(at48.combLength(0, k), left48[k]);
        EXPECT_EQ(at48.combLength(1, k), right48[k]);
    }
    for (int j = 0; j < 4; ++j) EXPECT_EQ(at48.allpassLength(0, j), allpass48[j]);
    EXPECT_EQ(at48.preDelayLength(), 1200);

    // A rate too low for any line still gives lines of one sample.
    Reverb tiny(1);
    EXPECT_EQ(tiny.combLength(0, 0), 1);
    EXPECT_EQ(tiny.preDelayLength(), 1);
}

TEST(Reverb, ImpulseIsSilentForThePreDelayAndTheShortestCombThenDecaysAndClears) {
    Reverb r(48000);
    r.setSend(1.0f);
    std::vector<float> in(48000 * 8, 0.0f);
    in[0] = 1.0f;
    // In device buffers of 10 ms: the impulse is still in the pre-delay when
    // the first all-silent buffer comes, and must not be cleared away.
    const std::vector<float> out = run(r, in, 480);
    // Left: 1200 + 1214 frames of silence; right: 1200 + 1239.
    for (size_t i = 0; i < 2414; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
    for (size_t i = 0; i < 2439; ++i) ASSERT_EQ(out[2 * i + 1], 0.0f) << i;
    EXPECT_NE(out[2 * 2414], 0.0f);
    EXPECT_NE(out[2 * 2439 + 1], 0.0f);

    // The tail decays: every half second holds less energy than the one before
    // until it has died away.
    double previous = INFINITY;
    size_t lastSound = 0;
    for (size_t i = 0; i < in.size(); ++i)
        if (out[2 * i] != 0.0f || out[2 * i + 1] != 0.0f) lastSound = i;
    for (size_t from = 2414; from + 24000 <= lastSound; from += 24000) {
        double energy = 0;
        for (size_t i = from; i < from + 24000; ++i) energy += out[2 * i] * out[2 * i] + out[2 * i + 1] * out[2 * i + 1];
        EXPECT_LT(energy, previous) << "at frame " << from;
        previous = energy;
    }
    EXPECT_TRUE(r.silent()) << "the reverb cleared itself";
    EXPECT_GT(lastSound, 48000u);
    EXPECT_LT(lastSound, in.size() - 480) << "a whole chunk of silence came out before the end";

    // Silent input from now on leaves the output untouched.
    std::vector<float> quiet(480, 0.0f), buffer(960, 0.25f);
    r.process(quiet.data(), buffer.data(), 480);
    for (float v : buffer) ASSERT_EQ(v, 0.25f);
}

TEST(Reverb, SendZeroLeavesTheBufferUntouchedAndClearsARunningReverb) {
    Reverb r(48000);
    std::vector<float> in(480, 0.5f), buffer(960, 0.125f);
    r.process(in.data(), buffer.data(), 480);
    for (float v : buffer) ASSERT_EQ(v, 0.125f);
    EXPECT_TRUE(r.silent());

    r.setSend(0.7f);
    std::vector<float> out = run(r, std::vector<float>(48000, 0.5f), 480);
    EXPECT_FALSE(r.silent());
    r.setSend(0.0f);
    r.process(in.data(), buffer.data(), 480);
    for (float v : buffer) ASSERT_EQ(v, 0.125f);
    EXPECT_TRUE(r.silent());
    // Starting again, nothing of the old tail comes back: 25 ms and the
    // shortest comb of silence before the new input is heard.
    r.setSend(0.7f);
    std::vector<float> impulse(4800, 0.0f);
    impulse[0] = 1.0f;
    out = run(r, impulse, 480);
    for (size_t i = 0; i < 2414; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
}

TEST(Reverb, SendIsClampedAndScalesTheWetSignal) {
    Reverb r(48000);
    const float sends[][2] = {{1.5f, 1.0f}, {-1.0f, 0.0f}, {NAN, 0.0f}, {0.25f, 0.25f}, {INFINITY, 1.0f}};
    for (const auto& s : sends) {
        r.setSend(s[0]);
        EXPECT_EQ(r.send(), s[1]) << s[0];
    }
    std::vector<float> impulse(9600, 0.0f);
    impulse[0] = 1.0f;
    Reverb a(48000), b(48000);
    a.setSend(1.0f);
    b.setSend(0.5f);
    const std::vector<float> full = run(a, impulse, 480), halfSend = run(b, impulse, 480);
    for (size_t i = 0; i < full.size(); ++i) ASSERT_FLOAT_EQ(halfSend[i], 0.5f * full[i]) << i;
}

TEST(Reverb, ClearCutsTheTail) {
    Reverb r(48000);
    r.setSend(1.0f);
    std::vector<float> burst(4800, 0.0f);
    for (size_t i = 0; i < 480; ++i) burst[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    run(r, burst, 480);
    r.clear();
    EXPECT_TRUE(r.silent());
    std::vector<float> quiet(480, 0.0f), buffer(960, 0.0f);
    r.process(quiet.data(), buffer.data(), 480);
    for (float v : buffer) ASSERT_EQ(v, 0.0f);
}

TEST(Reverb, ChunkSizesDoNotChangeTheOutput) {
    std::vector<float> in(48000, 0.0f);
    for (size_t i = 0; i < 12000; ++i) in[i] = static_cast<float>(0.4 * std::sin(0.031 * static_cast<double>(i)) * std::sin(0.0007 * static_cast<double>(i)));
    Reverb a(48000), b(48000), c(48000);
    a.setSend(0.8f);
    b.setSend(0.8f);
    c.setSend(0.8f);
    const std::vector<float> one = run(a, in, 1), many = run(b, in, 2048), odd = run(c, in, 4999);
    ASSERT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);
    ASSERT_EQ(std::memcmp(one.data(), odd.data(), one.size() * sizeof(float)), 0);
}

}  // namespace
