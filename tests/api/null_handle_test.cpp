// Every plain function that takes an engine handle answers a null handle with
// its documented default and changes nothing.
#include <gtest/gtest.h>

#include <vector>

#include <cmath>
#include <functional>
#include <string>

#include "api/qx.h"
#include "engine/engine.h"

namespace {

struct Case {
    const char* name;
    std::function<double()> call;
    double expected;  // NaN means "must be NaN"
};

TEST(NullHandle, EveryFunctionReturnsItsDefault) {
    float f[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    double d[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    char text[16] = "untouched";
    const double nan = std::nan("");
    const Case cases[] = {
        {"qx_start", [] { return qx_start(0); }, 0},
        {"qx_set_track", [] { return qx_set_track(0, 0, "x"); }, 0},
        {"qx_playing", [] { return qx_playing(0); }, 0},
        {"qx_consume_ended", [] { return qx_consume_ended(0); }, 0},
        {"qx_keys_arm", [] { return qx_keys_arm(0, 1, 48); }, 0},
        {"qx_mic_start", [] { return qx_mic_start(0); }, 0},
        {"qx_load_piano", [] { return qx_load_piano(0, "/tmp"); }, 0},
        {"qx_spectrum", [&] { return qx_spectrum(0, f, 8); }, 0},
        {"qx_poll_pitch", [&] { return qx_poll_pitch(0, d, 1); }, 0},
        {"qx_take_sample_count", [] { return static_cast<double>(qx_take_sample_count(0)); }, 0},
        {"qx_take_segment_count", [] { return static_cast<double>(qx_take_segment_count(0)); }, 0},
        {"qx_take_samples", [&] { return qx_take_samples(0, f, 8); }, 0},
        {"qx_take_segments", [&] { return qx_take_segments(0, d, 2); }, 0},
        {"qx_active_device", [&] { return qx_active_device(0, 0, text, sizeof text); }, 0},
        {"qx_position", [] { return qx_position(0); }, 0.0},
        {"qx_output_latency", [] { return qx_output_latency(0); }, 0.0},
        {"qx_input_latency", [] { return qx_input_latency(0); }, 0.0},
        {"qx_mic_level", [] { return static_cast<double>(qx_mic_level(0)); }, 0.0},
        {"qx_song_at_capture", [] { return qx_song_at_capture(0, 123456789); }, nan},
    };
    for (const Case& c : cases) {
        const double got = c.call();
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.name;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
    for (float v : f) EXPECT_EQ(v, 1.0f) << "a null engine wrote into a float buffer";
    for (double v : d) EXPECT_EQ(v, 1.0) << "a null engine wrote into a double buffer";
}

TEST(NullHandle, CommandsAndSettersDoNothing) {
    float out[4] = {7, 7, 7, 7};
    const double times[1] = {1.0};
    const int kinds[1] = {1};
    // None of these may crash or write anywhere.
    qx_destroy(0);
    qx_stop(0);
    qx_set_duration(0, 10);
    qx_play(0);
    qx_pause(0);
    qx_seek(0, 3);
    qx_set_output_delay(0, 5);
    qx_set_track_gain(0, 0, 1);
    qx_set_tempo(0, 2);
    qx_set_semitones(0, 1);
    qx_render(0, out, 2);
    qx_set_notes(0, times, times, kinds, 1);
    qx_set_ticks(0, times, kinds, 1);
    qx_set_piano(0, 1, 1);
    qx_set_click(0, 1, 1);
    qx_preview_piano(0, 60, 1);
    qx_piano_key(0, 60, 1);
    qx_set_output_device(0, "x");
    qx_set_input_device(0, nullptr);
    qx_mic_stop(0);
    qx_record_start(0);
    qx_record_stop(0);
    qx_set_latency_offset(0, 3);
    qx_set_pitch_params(0, -30, 0.5f);
    qx_set_voice(0, 0, out, 4, 48000, times, 0);
    qx_set_voice_gain(0, 0, 1);
    qx_set_voice_presence(0, 0, 1);
    qx_set_voice_style(0, 0, 1);
    qx_set_voice_echo_beat(0, 0.5);
    qx_set_voice_reverb(0, 0.5f);
    for (float v : out) EXPECT_EQ(v, 7.0f);
}

TEST(PlainLayer, RenderNeedsBufferAndFrames) {
    qx_handle h = qx_create(48000);
    float out[4] = {7, 7, 7, 7};
    qx_render(h, nullptr, 2);
    qx_render(h, out, 0);
    qx_render(h, out, -1);
    for (float v : out) EXPECT_EQ(v, 7.0f);
    qx_render(h, out, 2);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    qx_destroy(h);
}

TEST(PlainLayer, ConsumeEndedReportsOnce) {
    qx_handle h = qx_create(48000);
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
