// Plain functions racing with qx_destroy of the same handle, and with a second
// destroy: every call either runs on a whole engine or answers as for the null
// handle. Under the sanitizers a use of freed memory or a data race fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "api/qx.h"

namespace {

TEST(HandleRace, CallsRacingADestroyRunOnAWholeEngineOrFindNone) {
    for (int round = 0; round < 12; ++round) {
        const qx_handle h = qx_create(48000);
        ASSERT_NE(h, 0);
        std::atomic<bool> stop{false};
        std::atomic<int64_t> calls{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 3; ++t) {
            callers.emplace_back([&, t] {
                std::vector<float> out(2 * 256);
                double d[5];
                while (!stop.load()) {
                    // Thread 0 renders and thread 1 polls the pitch readings:
                    // each of those has one caller at a time by design.
                    const int64_t n = calls.fetch_add(1);
                    if (t == 0) {
                        qx_render(h, out.data(), 256);
                        continue;
                    }
                    switch ((n + t) % 6) {
                        case 0: qx_set_tempo(h, 0.9); break;
                        case 1: EXPECT_TRUE(std::isfinite(qx_position(h))); break;
                        case 2: qx_play(h); break;
                        case 3: qx_seek(h, 1.0); break;
                        case 4: qx_record_stop(h); break;
                        default:
                            if (t == 1) qx_poll_pitch(h, d, 1);
                            else (void)qx_take_sample_count(h);
                            break;
                    }
                }
            });
        }
        // Two destroys of the same handle race with the callers and each other.
        while (calls.load() < 50) std::this_thread::yield();
        std::thread second([h] { qx_destroy(h); });
        qx_destroy(h);
        second.join();
        const int64_t atDestroy = calls.load();
        while (calls.load() < atDestroy + 50) std::this_thread::yield();
        stop = true;
        for (auto& c : callers) c.join();
        EXPECT_EQ(qx_position(h), 0.0);
        EXPECT_EQ(qx_playing(h), 0);
    }
}

}  // namespace
