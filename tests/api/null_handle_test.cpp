// Every plain function that takes an engine handle answers a null handle with
// its documented default and changes nothing; so does any handle that names no
// live engine: a destroyed one (also when a new engine took its memory), one
// destroyed twice, a made-up number, the engine's bare address.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"
#include "engine/engine.h"

namespace {

// A live engine that the dead handles must leave alone, and the dead handles.
struct DeadHandles {
    // Every dead handle is taken before the list is built, while live stays open for the checks at
    // the end.
    DeadHandles() {
        const qx_handle destroyed = qx_create(48000);
        qx_destroy(destroyed);
        qx_destroy(destroyed);  // a second destroy does nothing
        live = qx_create(48000);  // usually takes the destroyed engine's memory
        // A second engine is made and destroyed at once, so its handle is dead as well.
        const qx_handle reused = qx_create(48000);
        qx_destroy(reused);
        // The list covers zero, handles of destroyed engines, numbers never handed out, and two
        // pointers that are not handles, one of them the live engine's own address.
        handles = {
            {"null", 0},
            {"destroyed", destroyed},
            {"destroyed, memory reused", reused},
            {"made up 1", 1},
            {"made up -1", -1},
            {"made up large", 0x7fffffffffffffffLL},
            {"bare address of a live engine", static_cast<qx_handle>(reinterpret_cast<intptr_t>(quavora::liveEngine(live)))},
            {"address of a local", static_cast<qx_handle>(reinterpret_cast<intptr_t>(&live))},
        };
    }
    // Only live is destroyed here; every other engine was destroyed in the constructor.
    ~DeadHandles() { qx_destroy(live); }
    qx_handle live = 0;
    std::vector<std::pair<const char*, qx_handle>> handles;
};

struct Case {
    const char* name;
    // Every result is returned as a double so that int, size, float and double results fit one
    // table.
    std::function<double()> call;
    double expected;  // NaN means "must be NaN"
};

TEST(NullHandle, EveryFunctionReturnsItsDefault) {
    DeadHandles dead;
    for (const auto& [name, h] : dead.handles) {
        SCOPED_TRACE(name);
        // Filled with 1 so any write shows up. The buffers are shared by all cases and checked
        // once, after the whole table.
        float f[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        double d[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        char text[16] = "untouched";
        // NaN never equals itself, so the NaN case is tested with isnan at 646 instead of
        // EXPECT_EQ.
        const double nan = std::nan("");
        // The expected values are the null-handle defaults: 0 for flags, counts and copied
        // amounts, 0.0 for times and levels, and NaN for qx_song_at_capture.
        const Case cases[] = {
            {"qx_start", [&] { return qx_start(h); }, 0},
            {"qx_set_track", [&] { return qx_set_track(h, 0, "x"); }, 0},
            {"qx_playing", [&] { return qx_playing(h); }, 0},
            {"qx_consume_ended", [&] { return qx_consume_ended(h); }, 0},
            {"qx_keys_arm", [&] { return qx_keys_arm(h, 1, 48); }, 0},
            {"qx_mic_start", [&] { return qx_mic_start(h); }, 0},
            {"qx_load_piano", [&] { return qx_load_piano(h, "/tmp"); }, 0},
            {"qx_spectrum", [&] { return qx_spectrum(h, f, 8); }, 0},
            {"qx_poll_pitch", [&] { return qx_poll_pitch(h, d, 1); }, 0},
            {"qx_take_sample_count", [&] { return static_cast<double>(qx_take_sample_count(h)); }, 0},
            {"qx_take_segment_count", [&] { return static_cast<double>(qx_take_segment_count(h)); }, 0},
            {"qx_take_samples", [&] { return qx_take_samples(h, f, 8); }, 0},
            {"qx_take_segments", [&] { return qx_take_segments(h, d, 2); }, 0},
            {"qx_active_device", [&] { return qx_active_device(h, 0, text, sizeof text); }, 0},
            {"qx_position", [&] { return qx_position(h); }, 0.0},
            {"qx_output_latency", [&] { return qx_output_latency(h); }, 0.0},
            {"qx_input_latency", [&] { return qx_input_latency(h); }, 0.0},
            {"qx_mic_level", [&] { return static_cast<double>(qx_mic_level(h)); }, 0.0},
            {"qx_song_at_capture", [&] { return qx_song_at_capture(h, 123456789); }, nan},
        };
        for (const Case& c : cases) {
            const double got = c.call();
            if (std::isnan(c.expected)) {
                EXPECT_TRUE(std::isnan(got)) << c.name;
            } else {
                // Exact equality, because a default is returned as it is, not computed.
                EXPECT_EQ(got, c.expected) << c.name;
            }
        }
        for (float v : f) EXPECT_EQ(v, 1.0f) << "a null engine wrote into a float buffer";
        for (double v : d) EXPECT_EQ(v, 1.0) << "a null engine wrote into a double buffer";
    }
    // qx_start through every dead handle left the live engine stopped.
    EXPECT_EQ(qx_playing(dead.live), 0);
}

TEST(NullHandle, CommandsAndSettersDoNothing) {
    DeadHandles dead;
    for (const auto& [name, h] : dead.handles) {
        SCOPED_TRACE(name);
        // Set to 7 so that the zero-fill of a render, or any other write, shows.
        float out[4] = {7, 7, 7, 7};
        const double times[1] = {1.0};
        const int kinds[1] = {1};
        // None of these may crash or write anywhere.
        qx_destroy(h);
        qx_stop(h);
        qx_set_duration(h, 10);
        qx_play(h);
        qx_pause(h);
        qx_seek(h, 3);
        qx_set_output_delay(h, 5);
        qx_set_track_gain(h, 0, 1);
        qx_set_tempo(h, 2);
        qx_set_semitones(h, 1);
        qx_render(h, out, 2);
        qx_set_notes(h, times, times, kinds, 1);
        qx_set_ticks(h, times, kinds, 1);
        qx_set_piano(h, 1, 1);
        qx_set_click(h, 1, 1);
        qx_preview_piano(h, 60, 1);
        qx_piano_key(h, 60, 1);
        qx_set_output_device(h, "x");
        qx_set_input_device(h, nullptr);
        qx_mic_stop(h);
        qx_record_start(h);
        qx_record_stop(h);
        qx_set_latency_offset(h, 3);
        qx_set_pitch_params(h, -30, 0.5f);
        // out serves as the voice's samples here, so it must be read at most, never written.
        qx_set_voice(h, 0, out, 4, 48000, times, 0);
        qx_set_voice_gain(h, 0, 1);
        qx_set_voice_presence(h, 0, 1);
        qx_set_voice_style(h, 0, 1);
        qx_set_voice_echo_beat(h, 0.5);
        qx_set_voice_reverb(h, 0.5f);
        qx_set_voice_keep_pitch(h, 1);
        for (float v : out) EXPECT_EQ(v, 7.0f);
    }
    // The live engine saw none of it.
    EXPECT_EQ(qx_playing(dead.live), 0);
    EXPECT_EQ(qx_position(dead.live), 0.0);
    // Play, pause, seek and piano calls through the dead handles must leave no transport command
    // or preview key pending on the live engine.
    EXPECT_EQ(quavora::liveEngine(dead.live)->transport().pendingCommand(), -1);
    EXPECT_EQ(quavora::liveEngine(dead.live)->instruments().pendingPreviewKey(), -1);
}

TEST(PlainLayer, RenderNeedsBufferAndFrames) {
    qx_handle h = qx_create(48000);
    float out[4] = {7, 7, 7, 7};
    // A null buffer, zero frames and negative frames are each ignored, so out keeps its 7s.
    qx_render(h, nullptr, 2);
    qx_render(h, out, 0);
    qx_render(h, out, -1);
    for (float v : out) EXPECT_EQ(v, 7.0f);
    // Two stereo frames are four floats, and all of them become 0 because nothing is playing.
    qx_render(h, out, 2);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    qx_destroy(h);
}

TEST(PlainLayer, ConsumeEndedReportsOnce) {
    qx_handle h = qx_create(48000);
    // Nothing has ended before any playback.
    EXPECT_EQ(qx_consume_ended(h), 0);
    // Play to the end of a song 10 ms long.
    qx_set_duration(h, 0.01);
    qx_play(h);
    std::vector<float> out(2 * 2048);
    qx_render(h, out.data(), 2048);
    EXPECT_EQ(qx_consume_ended(h), 1);
    EXPECT_EQ(qx_consume_ended(h), 0) << "each end is reported once";
    qx_destroy(h);
}

}  // namespace
