// The engine's counts of what went wrong on the output: the counters
// themselves, and qx_audio_stats on a running engine under null audio.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "api/qx.h"
#include "devices/audio_stats.h"

namespace {

constexpr int64_t kSecond = 1000000000LL;

TEST(AudioStats, AnUnderflowAndTheJumpItCausedCountOnce) {
    quavora::RenderStats stats;
    quavora::AudioStats s;
    stats.underflow(1 * kSecond);
    stats.underflow(1 * kSecond);         // told again while no render call fed the stream
    stats.lineJumped(10.0, 1 * kSecond);  // the same dropout seen on the stamp line
    stats.call(1 * kSecond, 0.1, 1.0, false);
    stats.underflow(2 * kSecond);
    stats.call(5 * kSecond, 0.1, 1.0, false);
    stats.read(5 * kSecond, s);
    EXPECT_EQ(s.dropouts, 2);
    // A stream that starts playing before its queue first filled: not while it settles.
    stats.streamStarted(10 * kSecond);
    stats.call(10 * kSecond, 0.1, 1.0, false);
    stats.underflow(10 * kSecond + kSecond / 2);
    stats.call(11 * kSecond, 0.1, 1.0, false);
    stats.underflow(13 * kSecond);
    stats.read(13 * kSecond, s);
    EXPECT_EQ(s.dropouts, 3);
}

TEST(AudioStats, ForwardRestartsCountOnlyWhenTheyStay) {
    // Restarts of the output line as (ms, seconds) and the dropouts counted
    // once every render call up to 20 s has been made.
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> jumps;
        int dropouts;
    };
    const Case cases[] = {
        {"a hole no server reported", {{10.0, 5.0}}, 1},
        {"two holes far apart", {{8.0, 5.0}, {12.5, 12.0}}, 2},
        {"wandering answers: forward, then back again", {{9.0, 5.0}, {-9.5, 5.1}, {4.4, 8.0}, {6.0, 8.1}, {-7.3, 9.5}}, 0},
        {"restarts within the answers' wander never count", {{5.9, 5.0}, {4.9, 6.0}, {1.2, 7.0}}, 0},
        {"back only partly: still a hole", {{10.0, 5.0}, {-3.0, 5.5}}, 1},
        {"while the stream settles after its start", {{32.0, 0.5}, {8.9, 1.5}}, 0},
    };
    for (const Case& c : cases) {
        quavora::RenderStats stats;
        stats.streamStarted(0);
        size_t next = 0;
        for (int64_t t = 0; t <= 20 * kSecond; t += kSecond / 100) {
            while (next < c.jumps.size() && c.jumps[next].second * kSecond <= t) {
                stats.lineJumped(c.jumps[next].first, static_cast<int64_t>(c.jumps[next].second * kSecond));
                ++next;
            }
            stats.call(t, 0.1, 1.0, false);
        }
        quavora::AudioStats s;
        stats.read(20 * kSecond, s);
        EXPECT_EQ(s.dropouts, c.dropouts) << c.what;
    }
}

TEST(AudioStats, LoadIsTheMedianAndMaximumOfTheLastFiveSeconds) {
    quavora::RenderStats stats;
    // An old, heavy call, then 0.1 .. 0.5 within the window, one of them late.
    stats.call(0, 0.9, 9.0, false);
    const double loads[] = {0.3, 0.1, 0.5, 0.2, 0.4};
    for (int i = 0; i < 5; ++i) stats.call(10 * kSecond + i, loads[i], 1.0 + i, i == 2);
    quavora::AudioStats s;
    stats.read(10 * kSecond + 10, s);
    EXPECT_DOUBLE_EQ(s.loadMedian, 0.3f);
    EXPECT_DOUBLE_EQ(s.loadMax, 0.5f);
    EXPECT_EQ(s.lateCalls, 1);
    EXPECT_DOUBLE_EQ(s.worstCallMs, 9.0);
    // More calls than the table holds: only the latest count.
    for (int i = 0; i < 3 * quavora::RenderStats::kLoadSlots; ++i) stats.call(20 * kSecond + i, 0.05, 1.0, false);
    stats.read(20 * kSecond + 3 * quavora::RenderStats::kLoadSlots, s);
    EXPECT_DOUBLE_EQ(s.loadMax, 0.05f);
    // Nothing within the window: no load.
    stats.read(40 * kSecond, s);
    EXPECT_EQ(s.loadMedian, 0.0);
    EXPECT_EQ(s.loadMax, 0.0);
}

TEST(AudioStats, PlainFunctionOnARunningEngine) {
    double out[6] = {-7, -7, -7, -7, -7, -7};
    EXPECT_EQ(qx_audio_stats(0, out, 5), -1);
    EXPECT_EQ(out[0], -7.0);

    qx_handle h = qx_create(48000);
    ASSERT_NE(h, 0);
    ASSERT_EQ(qx_audio_stats(h, out, 5), 5);
    EXPECT_EQ(out[4], 0.0) << "no output buffer while stopped";
    ASSERT_EQ(qx_start(h), 1);
    qx_play(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(qx_audio_stats(h, out, 6), 5) << "five values, whatever room is given";
    EXPECT_EQ(out[5], -7.0);
    EXPECT_EQ(out[0], 0.0) << "null audio never runs dry";
    EXPECT_GT(out[2], 0.0);
    EXPECT_GE(out[3], out[2]);
    EXPECT_GT(out[4], 0.0);
    // Fewer slots: only those are written.
    double two[3] = {-7, -7, -7};
    EXPECT_EQ(qx_audio_stats(h, two, 2), 2);
    EXPECT_EQ(two[2], -7.0);
    EXPECT_EQ(qx_audio_stats(h, nullptr, 5), 0);
    qx_stop(h);
    ASSERT_EQ(qx_audio_stats(h, out, 5), 5);
    EXPECT_EQ(out[4], 0.0);
    qx_destroy(h);
    EXPECT_EQ(qx_audio_stats(h, out, 5), -1) << "a destroyed handle";
}

}  // namespace
