// Replacing takes and changing their parameters from application threads while
// another thread renders (run under ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "voice_fixture.h"

using namespace qxvoice;

namespace {

TEST(VoiceConcurrency, SetVoiceAndParametersWhileRendering) {
    Session s;
    const qx_handle h = s.h;
    qx_play(h);
    std::atomic<bool> stop{false};
    std::atomic<int> renders{0};
    float loudest = 0.0f;
    std::thread renderer([&] {
        std::vector<float> out(2 * 480);
        while (!stop.load()) {
            qx_render(h, out.data(), 480);
            for (float v : out) loudest = std::max(loudest, std::fabs(v));
            renders.fetch_add(1);
        }
    });

    const std::vector<float> take = noise(2 * kRate, 3, 0.3f);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {  // structural setter: takes replaced and emptied
            for (int i = 0; i < 40; ++i) {
                const int slot = (i + 7 * t) % 8;
                const double clips[8] = {0.0, 100.0, 0.0, 1.0, 0.2 * i, 100.0, 0.5, 1.0};
                if (i % 5 == 4) {
                    qx_set_voice(h, slot, nullptr, 0, kRate, nullptr, 0);
                } else {
                    qx_set_voice(h, slot, take.data(), static_cast<int>(take.size()) - i * 100, kRate, clips, 2);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    threads.emplace_back([&] {  // parameters
        for (int i = 0; i < 400; ++i) {
            const int slot = i % 8;
            qx_set_voice_gain(h, slot, i % 9 == 0 ? 0.0f : 0.2f);
            qx_set_voice_presence(h, slot, (i % 3) * 0.5f);
            qx_set_voice_style(h, slot, i % 5);
            qx_set_voice_echo_beat(h, 0.3 + 0.01 * (i % 10));
            qx_set_voice_reverb(h, (i % 4) * 0.25f);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {  // transport
        for (int i = 0; i < 100; ++i) {
            if (i % 10 == 9) qx_seek(h, (i % 3) * 0.4);
            if (i % 25 == 24) qx_pause(h);
            if (i % 25 == 0) qx_play(h);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        qx_play(h);
    });
    for (auto& t : threads) t.join();
    // The takes left in place are heard once the setters are done: 200 more
    // render calls after them (on a loaded machine the renderer may have had
    // no turn while takes were in place and playing).
    const int settled = renders.load();
    while (renders.load() < settled + 200) std::this_thread::yield();
    stop = true;
    renderer.join();
    EXPECT_GT(loudest, 0.01f) << "the takes were heard";
    EXPECT_LT(loudest, 100.0f);
    for (int slot = 0; slot < 8; ++slot) {
        const quavora::Voice& v = s.engine().voices().voice(slot);
        EXPECT_EQ(v.effect.delaySize(), v.samples->empty() ? 1u : static_cast<size_t>(kRate / 2)) << slot;
    }
}

// Keeping the pitch on and off, tempo changes and new takes while a device
// thread renders: the worker's prepared audio is handed over and retired
// while the render thread may read it.
TEST(VoiceConcurrency, KeepPitchWhileRenderingAndReplacingTakes) {
    auto engine = std::make_unique<quavora::Engine>(kRate);
    quavora::Engine& e = *engine;
    const std::vector<float> take = noise(kRate, 5, 0.3f);
    for (int slot = 0; slot < 3; ++slot) {
        e.setVoice(slot, take, kRate, {{0.0, 100.0, 0.0, 0.9}});
        e.voices().setGain(slot, 0.3f);
    }
    e.voices().setKeepPitch(true);
    e.play();
    std::atomic<bool> stop{false};
    std::atomic<int> renders{0};
    float loudest = 0.0f;
    std::thread renderer([&] {
        std::vector<float> out(2 * 480);
        while (!stop.load()) {
            e.outputBuffer(out.data(), 480, quavora::HostClock::now());
            for (float v : out) loudest = std::max(loudest, std::fabs(v));
            renders.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (int i = 0; i < 60; ++i) {
        e.transport().setTempo(i % 3 == 0 ? 1.0 : 0.7 + 0.05 * (i % 7));
        if (i % 4 == 1) e.setVoice(i % 3, take, i % 2 == 0 ? kRate : 44100, {{0.02 * i, 100.0, 0.0, 1.0}});
        if (i % 10 == 9) e.voices().setKeepPitch(i % 20 != 9);
        if (i % 15 == 14) e.transport().seek(0.1 * (i % 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // Then steady, until the worker's audio is heard.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((renders.load() < 200 || e.voices().keptChunks() == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    renderer.join();
    EXPECT_GT(loudest, 0.01f) << "the takes were heard";
    EXPECT_LT(loudest, 10.0f);
    EXPECT_GT(e.voices().keptChunks(), 0) << "stretched audio was played";
}

}  // namespace
