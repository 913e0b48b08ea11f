// The server's processing cycle from the read positions a server reports: the
// cycle itself whatever the request intervals, never a multiple of it, and one
// odd move (a start, an underrun) does not change a cycle already known.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "devices/server_cycle.h"

namespace {

using quavora::ServerCycle;

// Positions of a server that pulls `cycle` frames at each of its cycles, asked
// at the given intervals (frames) in turn, from a start `phase` frames into a
// cycle: the position is what the last cycle before each request pulled.
std::vector<int64_t> positions(int64_t cycle, const std::vector<int64_t>& intervals, int count, int64_t phase = 0) {
    std::vector<int64_t> out;
    int64_t at = phase;
    for (int i = 0; i < count; ++i) {
        at += intervals[i % intervals.size()];
        out.push_back((at / cycle + 1) * cycle);
    }
    return out;
}

// Intervals between 30 and 50 ms at 48 kHz, as the timing requests come.
std::vector<int64_t> variedIntervals(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> frames(1440, 2400);
    std::vector<int64_t> out(64);
    for (auto& f : out) f = frames(random);
    return out;
}

TEST(ServerCycle, FindsTheCycleFromPositions) {
    const std::vector<int64_t> varied = variedIntervals(1);
    struct Case {
        int64_t cycle;
        int64_t phase;
    };
    for (const Case c : {Case{256, 0}, Case{256, 100}, Case{480, 7}, Case{1024, 0}, Case{2048, 500}, Case{128, 3}}) {
        ServerCycle found;
        const auto seen = positions(c.cycle, varied, 40, c.phase);
        for (size_t i = 0; i < seen.size(); ++i) {
            found.feed(seen[i]);
            // Never a multiple: unknown until a full window tells the cycle itself.
            EXPECT_TRUE(found.frames() == 0 || found.frames() == c.cycle) << c.cycle << " after " << i;
        }
        EXPECT_EQ(found.frames(), c.cycle);
    }
}

TEST(ServerCycle, MovesOfOneLengthTellNothing) {
    // A cycle that divides the interval: every move is four cycles.
    ServerCycle found;
    for (int64_t p : positions(480, {1920}, 30)) found.feed(p);
    EXPECT_EQ(found.frames(), 0);
}

TEST(ServerCycle, AResampledStreamHasNoCycle) {
    // Positions that move by arbitrary amounts (the server resamples the
    // stream): no common divisor worth the name.
    ServerCycle found;
    int64_t at = 0;
    for (int i = 0; i < 30; ++i) found.feed(at += 1763 + (i * 37) % 61);
    EXPECT_EQ(found.frames(), 0);
}

TEST(ServerCycle, OneOddMoveKeepsTheCycleAndAChangeIsTaken) {
    const std::vector<int64_t> varied = variedIntervals(2);
    ServerCycle found;
    auto seen = positions(256, varied, 20);
    for (int64_t p : seen) found.feed(p);
    ASSERT_EQ(found.frames(), 256);
    // An underrun: the server pulled half a cycle less once; the moves after it
    // are whole cycles again.
    int64_t offset = seen.back() - 128;
    for (int64_t p : positions(256, varied, 20)) {
        found.feed(offset + p);
        EXPECT_EQ(found.frames(), 256);
    }
    // Another client asks for a shorter cycle: taken once it stood.
    offset += positions(256, varied, 20).back();
    for (int64_t p : positions(128, varied, 20)) found.feed(offset + p);
    EXPECT_EQ(found.frames(), 128);
    // A stream that starts over (positions from 0 again) keeps the cycle
    // until a new window tells.
    for (int64_t p : positions(128, varied, 3)) found.feed(p);
    EXPECT_EQ(found.frames(), 128);
    found.restart();
    EXPECT_EQ(found.frames(), 0);
}

}  // namespace
