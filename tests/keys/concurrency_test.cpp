// Key events from several threads while one engine renders and another thread
// arms, disarms, and destroys armed engines (run under ThreadSanitizer as well).
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "engine/engine.h"

namespace {

constexpr long long kWindow = 42;

// Voices still held by a key after rendering what was posted: a note pressed
// on the engine whose release went elsewhere or was lost.
int heldVoices(qx_handle engine) {
    std::vector<float> out(2 * 256);
    qx_render(engine, out.data(), 256);
    int held = 0;
    for (const quavora::PianoVoice& v : quavora::liveEngine(engine)->instruments().pianoVoices())
        held += v.active && v.key >= 0;
    return held;
}

TEST(KeysConcurrency, EventsFromSeveralThreadsWhileAnEngineRendersAndAnotherThreadArms) {
    const qx_handle a = qx_create(48000);
    const qx_handle b = qx_create(48000);
    ASSERT_EQ(qx_keys_arm(a, 1, 48), 1);
    std::atomic<bool> stop{false};

    // The output device's thread of engine a.
    float loudest = 0.0f;
    std::thread render([&] {
        std::vector<float> out(2 * 256);
        while (!stop.load()) {
            qx_render(a, out.data(), 256);
            for (float v : out) loudest = std::max(loudest, std::fabs(v));
        }
    });

    // Toolkit threads, each playing its own keys (two of them share note 60),
    // with repeats and octave moves.
    const std::vector<std::vector<int>> keySets = {
        {KEY_Z, KEY_X, KEY_C}, {KEY_Q, KEY_COMMA, KEY_W}, {KEY_S, KEY_RIGHTBRACE, KEY_D, KEY_LEFTBRACE}};
    std::atomic<long> swallowed{0};
    std::vector<std::thread> players;
    for (const std::vector<int>& keys : keySets) {
        players.emplace_back([&, keys] {
            for (int round = 0; !stop.load(); ++round) {
                for (int code : keys) swallowed += qx_keys_event(code, 1, kWindow, 0, 0);
                if (round % 3 == 0)
                    for (int code : keys) swallowed += qx_keys_event(code, 1, kWindow, 0, 1);
                std::this_thread::yield();
                for (int code : keys) qx_keys_event(code, 0, kWindow, 0, 0);
            }
        });
    }

    // The application's readers: the state they see is always in range.
    std::atomic<long> outOfRange{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const int lowest = qx_keys_lowest();
            unsigned long long words[2];
            qx_keys_held(words);
            // Notes come from lowest notes 24..84 plus at most 28 semitones: 24 to 112.
            const unsigned long long outside0 = (1ull << 24) - 1, outside1 = ~((1ull << 49) - 1);
            if (lowest < 24 || lowest > 84 || (words[0] & outside0) != 0 || (words[1] & outside1) != 0) ++outOfRange;
        }
    });

    // Arming: a and b in turn, disarming, and engines destroyed while armed.
    for (int round = 0; round < 160; ++round) {
        switch (round % 4) {
            case 0: EXPECT_EQ(qx_keys_arm(a, 1, 36 + round % 3 * 12), 1); break;
            case 1: EXPECT_EQ(qx_keys_arm(b, 1, 100), 1); break;
            case 2:
                if (round % 48 == 2) {  // engine construction is slow: a few of them
                    const qx_handle c = qx_create(48000);
                    qx_keys_arm(c, 1, 48);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    qx_destroy(c);
                }
                break;
            case 3: EXPECT_EQ(qx_keys_arm(round % 8 == 3 ? a : b, 0, 0), 1); break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_EQ(qx_keys_arm(a, 1, 48), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a plays for a while
    stop = true;
    for (std::thread& t : players) t.join();
    reader.join();
    render.join();

    EXPECT_EQ(outOfRange.load(), 0);
    EXPECT_GT(swallowed.load(), 100) << "keys played";
    EXPECT_GT(loudest, 0.05f) << "engine a sounded the keys";
    // Every key is up: nothing is held any more, on whichever engine is armed.
    unsigned long long words[2] = {~0ull, ~0ull};
    qx_keys_held(words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(qx_keys_arm(a, 0, 0), 1);
    EXPECT_EQ(heldVoices(a), 0) << "every note pressed on a was released on a";
    EXPECT_EQ(heldVoices(b), 0) << "every note pressed on b was released on b";
    qx_destroy(a);
    qx_destroy(b);
}

}  // namespace
