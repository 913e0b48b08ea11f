// Voice takes measured in audio rendered through qx_render: clip placement to
// the sample, tempo, overlapping clips, take rates, the echo delay of style 3,
// silencing a slot, transport jumps cutting tails, the plain setters, and a
// render thread that allocates nothing with 32 takes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "support/alloc_counter.h"
#include "voice_fixture.h"

using namespace qxvoice;

namespace {

// Clip {10, 11, 0, 1} is played from song time 9.5 s, so output frame i is song time 9.5 + i /
// 48000. Frames 0..23999 come before the clip. Frames 24000..71999 carry take sample i - 24000
// times the gain. From frame 72000 (song 11 s) on, the output is silent again. Both gains are
// tried so the gain is shown to scale the take and not just switch it on.
TEST(VoiceMix, TakeIsHeardSampleExactFromItsClipStartToItsEnd) {
    for (float gain : {1.0f, 0.5f}) {
        Session s;
        const std::vector<float> take = noise(kRate, 7);
        s.setVoice(0, take, {10, 11, 0, 1});
        qx_set_voice_gain(s.h, 0, gain);
        s.playFrom(9.5);
        // 24000 / 512 = 46.875, so the clip starts 448 frames into the 47th render call, which
        // checks placement inside a block and not at a block edge.
        s.render(2 * kRate, 512);  // song time 10 s falls inside a render call
        for (size_t i = 0; i < 24000; ++i) ASSERT_EQ(s.left[i], 0.0f) << i;
        for (size_t i = 24000; i < 72000; ++i) {
            ASSERT_NEAR(s.left[i], gain * take[i - 24000], 1e-6) << "frame " << i;
            // The mono take reaches both channels unchanged.
            ASSERT_EQ(s.right[i], s.left[i]);
        }
        for (size_t i = 72000; i < s.left.size(); ++i) ASSERT_EQ(s.left[i], 0.0f) << i;
    }
}

TEST(VoiceMix, AtHalfTempoATakeKeepsItsSongPlaceLastsTwiceAsLongAndSoundsAnOctaveLower) {
    Session s;
    s.setVoice(0, cosine(440.0, kRate), {10, 11, 0, 1});
    qx_set_voice_gain(s.h, 0, 1.0f);
    // At tempo 0.5, song time advances 0.5 s per output second, which moves both clip edges in the
    // output and halves the speed at which the take is read.
    qx_set_tempo(s.h, 0.5);
    s.playFrom(9.5);
    s.render(4 * kRate, 480);
    // Song time 10 s is reached after 1 s of output, 11 s after 3 s.
    EXPECT_EQ(s.left[47999], 0.0f);
    EXPECT_NEAR(s.left[48000], 0.5f, 1e-6);
    EXPECT_EQ(firstAbove(s.left, 0.0f), 48000);
    // Song 11 s is reached at output frame 3 × 48000 = 144000, so 143999 is the clip's last frame.
    EXPECT_EQ(lastAbove(s.left, 0.0f), 143999);
    // Zero crossings of the played part: 220 Hz.
    int crossings = 0;
    double first = -1, last = -1;
    // Counting starts one frame after the clip start and stops at its end, so only crossings of
    // the played take count.
    for (size_t i = 48001; i < 144000; ++i) {
        if (s.left[i - 1] < 0.0f && s.left[i] >= 0.0f) {
            // This linearly interpolates the upward crossing between frames i - 1 and i; for
            // example, values -0.2 and 0.2 put the crossing at i - 0.5.
            const double t = static_cast<double>(i - 1) + s.left[i - 1] / (s.left[i - 1] - s.left[i]);
            if (first < 0) first = t;
            else ++crossings;
            last = t;
        }
    }
    // The first crossing only sets the origin, so crossings counts whole periods between first and
    // last. A 440 Hz cosine read at half speed gives 220 periods per second of output.
    EXPECT_NEAR(crossings * kRate / (last - first), 220.0, 0.05);
}

// The take's value at position p (in take samples), interpolated as the mix does; 0 outside the take.
float sampleAt(const std::vector<float>& t, double p) {
    // The negated comparison also sends NaN positions to 0.
    if (!(p >= 0.0) || p >= static_cast<double>(t.size())) return 0.0f;
    const auto k = static_cast<size_t>(p);
    const auto f = static_cast<float>(p - static_cast<double>(k));
    // Position 2.25 gives t[2] + (t[3] - t[2]) × 0.25. The last sample has no neighbour and is
    // returned as is.
    return k + 1 < t.size() ? t[k] + (t[k + 1] - t[k]) * f : t[k];
}

// Each clip is four numbers: song start, song end, take start in seconds, and a tempo that divides
// elapsed song time. The take is therefore read at (elapsed / tempo + take start) × take rate. In
// the second case, frame 12000 is 0.25 s into the clip, so the take is read at (0.25 / 0.5 + 0.25)
// × 48000 = 36000.
TEST(VoiceMix, ClipsMapSongTimeToTakeTime) {
    const std::vector<float> take = noise(kRate, 11);
    struct Case {
        const char* what;
        std::vector<double> clips;
        int takeRate;
        std::function<float(double)> expected;  // value at output frame i, song time 10 + i / 48000
    };
    // The second overlapping clip joins at frame 24000, reading from take sample 0. The clip
    // beyond the take falls silent at frame 24000, where i + 24000 reaches the take's 48000
    // samples. The tempo-0 clip adds nothing, and every clip with a NaN or huge field is silent.
    const Case cases[] = {
        {"overlapping clips add", {10, 11, 0, 1, 10.5, 11.5, 0, 1}, kRate,
         [&](double i) { return sampleAt(take, i < 48000 ? i : -1.0) + sampleAt(take, i >= 24000 ? i - 24000.0 : -1.0); }},
        {"take start and clip tempo", {10, 10.5, 0.25, 0.5}, kRate,
         [&](double i) { return i < 24000 ? sampleAt(take, (i / 48000.0 / 0.5 + 0.25) * 48000.0) : 0.0f; }},
        {"a take at half the engine rate", {10, 11, 0.5, 1}, 24000,
         [&](double i) { return i < 48000 ? sampleAt(take, (i / 48000.0 + 0.5) * 24000.0) : 0.0f; }},
        {"a clip beyond the take's end", {10, 12, 0.5, 1}, kRate, [&](double i) { return sampleAt(take, i + 24000.0); }},
        {"a clip before the take's start and one of tempo 0", {10, 11, -0.5, 1, 10, 11, 0, 0}, kRate,
         [&](double i) { return i < 48000 ? sampleAt(take, i - 24000.0) : 0.0f; }},
        {"clips that are not numbers or far outside the take",
         {NAN, 11, 0, 1, 10, NAN, 0, 1, 10, 11, NAN, 1, 10, 11, 0, NAN, 10, 11, 1e300, 1, 10, 11, -1e300, 1}, kRate,
         [](double) { return 0.0f; }},
    };
    for (const Case& c : cases) {
        Session s;
        s.setVoice(3, take, c.clips, c.takeRate);
        qx_set_voice_gain(s.h, 3, 1.0f);
        s.playFrom(10.0);
        // The 4800 extra frames run 0.1 s past song 12 s, the latest clip end, to show nothing
        // sounds after it.
        s.render(2 * kRate + 4800, 1000);
        for (size_t i = 0; i < s.left.size(); ++i) {
            ASSERT_NEAR(s.left[i], c.expected(static_cast<double>(i)), 2e-6) << c.what << ", frame " << i;
        }
    }
}

// Slot 0 has no clips, slot 1 has no gain yet, and slot 2 has a take rate of 0, so the first half
// second is silent even with gain and presence set on slot 2.
TEST(VoiceMix, SlotsAreSilentUntilTheyHaveSamplesClipsAndGainAndWhilePaused) {
    Session s;
    const std::vector<float> take = noise(kRate, 5);
    s.setVoice(0, take, {});           // no clips
    s.setVoice(1, take, {0, 1, 0, 1});  // gain 0
    s.setVoice(2, take, {0, 1, 0, 1}, 0);  // no sample rate
    qx_set_voice_gain(s.h, 0, 1.0f);
    qx_set_voice_gain(s.h, 2, 1.0f);
    qx_set_voice_presence(s.h, 2, 1.0f);
    s.playFrom(0.0);
    s.render(kRate / 2);
    EXPECT_EQ(peakIn(s.left, 0, s.left.size()), 0.0f);

    // render appends to left and right and returns where the new frames begin, which the peak
    // checks below use. Giving slot 1 a gain is all it needs to sound.
    qx_set_voice_gain(s.h, 1, 1.0f);
    s.render(kRate / 4);
    EXPECT_GT(peakIn(s.left, kRate / 2, s.left.size()), 0.1f);
    qx_pause(s.h);
    const size_t paused = s.render(kRate / 4);
    EXPECT_EQ(peakIn(s.left, paused, s.left.size()), 0.0f) << "takes sound only while the song plays";

    // Emptied through the plain layer: no samples, no clips, the given rate.
    qx_set_voice(s.h, 1, nullptr, 100, 44100, nullptr, 0);
    // v refers to the slot itself, so it reflects each later qx_set_voice call.
    const quavora::Voice& v = s.engine().voices().voice(1);
    EXPECT_TRUE(v.samples->empty());
    EXPECT_TRUE(v.clips.empty());
    EXPECT_EQ(v.sampleRate, 44100);
    EXPECT_EQ(v.effect.delaySize(), 1u);
    // Samples without clips (a null clip array) keep the samples.
    qx_set_voice(s.h, 1, take.data(), 10, 22050, nullptr, 3);
    // A null clip array with a count of 3 leaves the clips empty, but the 10 samples are still
    // stored and the delay line resized.
    EXPECT_EQ(v.samples->size(), 10u);
    EXPECT_TRUE(v.clips.empty());
    EXPECT_EQ(v.effect.delaySize(), 24000u);
    // Samples that are not numbers are silent rather than poisoning the mix.
    const float bad[4] = {NAN, INFINITY, -INFINITY, 0.5f};
    const double clip[4] = {0, 1, 0, 1};
    qx_set_voice(s.h, 1, bad, 4, kRate, clip, 1);
    // NaN and both infinities are stored as 0, while finite samples are kept.
    EXPECT_EQ(*v.samples, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f}));
}

// Presence and reverb send are clamped to 0..1 with NaN stored as 0, and styles are clamped to
// 0..4. An echo beat that is negative or not finite becomes 0. Slot 5 is the only slot changed
// through this part.
TEST(VoiceMix, PlainSettersClampAndIgnoreBadSlots) {
    Session s;
    quavora::VoiceTakes& takes = s.engine().voices();
    struct FloatCase {
        float in, stored;
    };
    for (const FloatCase& c : {FloatCase{1.5f, 1.0f}, FloatCase{-1.0f, 0.0f}, FloatCase{NAN, 0.0f}, FloatCase{0.3f, 0.3f}}) {
        qx_set_voice_presence(s.h, 5, c.in);
        EXPECT_EQ(takes.presence(5), c.stored) << c.in;
        qx_set_voice_reverb(s.h, c.in);
        EXPECT_EQ(takes.reverbSend(), c.stored) << c.in;
    }
    const int styles[][2] = {{7, 4}, {-3, 0}, {2, 2}};
    for (const auto& c : styles) {
        qx_set_voice_style(s.h, 5, c[0]);
        EXPECT_EQ(takes.style(5), c[1]);
    }
    const double beats[][2] = {{0.5, 0.5}, {-1.0, 0.0}, {NAN, 0.0}, {INFINITY, 0.0}};
    for (const auto& c : beats) {
        qx_set_voice_echo_beat(s.h, c[0]);
        EXPECT_EQ(takes.echoBeat(), c[1]) << c[0];
    }
    qx_set_voice_gain(s.h, 5, -2.0f);
    EXPECT_EQ(takes.gain(5), -2.0f) << "the gain is not clamped";
    qx_set_voice_gain(s.h, 5, 3.0f);
    EXPECT_EQ(takes.gain(5), 3.0f);

    // Slots outside 0..31 change nothing; a null engine does nothing.
    const std::vector<float> take = noise(100, 1);
    const double clip[4] = {0, 1, 0, 1};
    for (int bad : {32, -1, 1 << 30}) {
        qx_set_voice(s.h, bad, take.data(), 100, kRate, clip, 1);
        qx_set_voice_gain(s.h, bad, 1.0f);
        qx_set_voice_presence(s.h, bad, 1.0f);
        qx_set_voice_style(s.h, bad, 3);
    }
    // After the out-of-range calls no slot has samples, and only slot 5 keeps a gain, the 3.0 set
    // above.
    for (int i = 0; i < quavora::VoiceTakes::kSlots; ++i) {
        EXPECT_TRUE(takes.voice(i).samples->empty());
        EXPECT_EQ(takes.gain(i), i == 5 ? 3.0f : 0.0f);
    }
    // Engine handle 0: the test only requires these calls to return.
    qx_set_voice(0, 0, take.data(), 100, kRate, clip, 1);
    qx_set_voice_gain(0, 0, 1.0f);
    qx_set_voice_presence(0, 0, 1.0f);
    qx_set_voice_style(0, 0, 1);
    qx_set_voice_echo_beat(0, 1.0);
    qx_set_voice_reverb(0, 1.0f);
}

// An impulse through style 3: the dry impulse, then its echo one delay later.
TEST(VoiceMix, EchoOfStyleThreeFollowsTheBeatAndTheTempo) {
    // The echo is searched from dry + 9600 to dry + 26400 frames (kRate / 5 to kRate × 55 / 100).
    // Every listed delay falls inside that window, and the dry impulse stays outside it.
    struct Case {
        double beat, tempo;
        size_t delay;  // samples
    };
    for (const Case& c : {Case{0.6, 1.0, 14400}, Case{0.2, 1.0, 19200}, Case{0.0, 1.0, 15360}, Case{0.5, 1.0, 24000},
                          Case{0.5, 0.8, 15000}}) {
        Session s;
        std::vector<float> take(kRate, 0.0f);
        take[0] = 0.8f;
        // The clip starts at song 1 s, so the impulse is heard at output frame 48000 / tempo, for
        // example 60000 at tempo 0.8.
        s.setVoice(0, take, {1, 2, 0, 1});
        qx_set_voice_gain(s.h, 0, 1.0f);
        qx_set_voice_presence(s.h, 0, 1.0f);
        qx_set_voice_style(s.h, 0, 3);
        qx_set_voice_echo_beat(s.h, c.beat);
        qx_set_tempo(s.h, c.tempo);
        s.playFrom(0.0);
        s.render(static_cast<long>(2.2 * kRate), 480);
        const auto dryAt = static_cast<size_t>(std::lround(kRate / c.tempo));
        const size_t dry = peakIndexIn(s.left, dryAt - 100, dryAt + 2000);
        const size_t echo = peakIndexIn(s.left, dry + kRate / 5, dry + kRate * 55 / 100);
        EXPECT_NEAR(static_cast<double>(dry), static_cast<double>(dryAt), 20.0) << "beat " << c.beat;
        EXPECT_EQ(echo - dry, c.delay) << "beat " << c.beat << " tempo " << c.tempo;
        // The echo must reach 15% of the dry peak, so a small stray value in the window is not
        // taken for it.
        EXPECT_GT(std::fabs(s.left[echo]), 0.15f * std::fabs(s.left[dry]));
    }
}

// The clip spans song 0.5–1.0 s, so after 1.2 s of output only the echo can sound in the last
// block.
TEST(VoiceMix, GainZeroWhileTheEffectSoundsStopsAtOnceAndResetsIt) {
    Session s;
    s.setVoice(0, noise(kRate / 2, 9), {0.5, 1.0, 0, 1});
    qx_set_voice_gain(s.h, 0, 1.0f);
    qx_set_voice_presence(s.h, 0, 1.0f);
    qx_set_voice_style(s.h, 0, 3);
    qx_set_voice_echo_beat(s.h, 0.4);
    s.playFrom(0.0);
    s.render(static_cast<long>(1.2 * kRate), 480);
    const size_t end = s.left.size();
    ASSERT_GT(peakIn(s.left, end - 480, end), 0.01f) << "the echo still sounds after the clip";

    // Gain 0 must silence the slot from the next render on and clear its effect state: the wet
    // level, the envelope and every delay-line entry.
    qx_set_voice_gain(s.h, 0, 0.0f);
    size_t from = s.render(kRate / 2, 480);
    EXPECT_EQ(peakIn(s.left, from, s.left.size()), 0.0f);
    const quavora::Presence& effect = s.engine().voices().voice(0).effect;
    EXPECT_EQ(effect.wet(), 0.0);
    EXPECT_EQ(effect.envelope(), 0.0);
    for (float d : effect.delayLine()) ASSERT_EQ(d, 0.0f);

    // Heard again, it does not replay the old echo.
    qx_set_voice_gain(s.h, 0, 1.0f);
    // Song time is past 1.7 s by now, after the clip, so any sound here could only come from echo
    // state kept across the silence.
    from = s.render(kRate / 2, 480);
    EXPECT_EQ(peakIn(s.left, from, s.left.size()), 0.0f);
}

TEST(VoiceMix, ReverbAddsAStereoTailThatATransportJumpCuts) {
    Session s;
    s.setVoice(0, noise(kRate / 2, 4), {0.5, 1.0, 0, 1});
    qx_set_voice_gain(s.h, 0, 1.0f);
    qx_set_voice_presence(s.h, 0, 1.0f);
    qx_set_voice_style(s.h, 0, 3);
    qx_set_voice_reverb(s.h, 1.0f);
    s.playFrom(0.0);
    s.render(static_cast<long>(1.1 * kRate), 480);
    size_t differ = 0;
    // The take is mono, so frames where the two sides differ show the reverb; more than a quarter
    // second of them is required.
    for (size_t i = 0; i < s.left.size(); ++i) differ += s.left[i] != s.right[i];
    EXPECT_GT(differ, static_cast<size_t>(kRate / 4)) << "the reverb's two sides differ";
    const size_t end = s.left.size();
    ASSERT_GT(peakIn(s.left, end - 480, end), 0.005f);

    // Song 5 s is past the clip, so after the seek nothing new plays and any output would be
    // leftover tail.
    qx_seek(s.h, 5.0);
    const size_t from = s.render(kRate / 4, 480);
    EXPECT_EQ(peakIn(s.left, from, s.left.size()), 0.0f) << "echo and reverb tail cut by the seek";
    EXPECT_EQ(peakIn(s.right, from, s.right.size()), 0.0f);
    EXPECT_TRUE(s.engine().voices().reverb().silent());

    // A pause is a transport command too: the takes stop and the tail is cut.
    qx_seek(s.h, 0.6);
    // Seeking to 0.6 s lands inside the clip, so the next 0.2 s must sound before the pause is
    // tested.
    const size_t playing = s.render(kRate / 5, 480);
    ASSERT_GT(peakIn(s.left, playing, s.left.size()), 0.05f);
    qx_pause(s.h);
    const size_t paused = s.render(kRate / 10, 480);
    EXPECT_EQ(peakIn(s.left, paused, s.left.size()), 0.0f);
}

// The engine and every voice are set up before counting, and 10 warm-up calls run first. Only the
// render path and the setters inside the scope are counted.
TEST(VoiceMix, RenderThreadAllocatesNothingWithThirtyTwoTakes) {
    ASSERT_TRUE(qxtest::allocationHooksAvailable());
    auto engine = std::make_unique<quavora::Engine>(kRate);
    quavora::Engine& e = *engine;
    const std::vector<float> take = noise(3 * kRate, 21);
    for (int i = 0; i < quavora::VoiceTakes::kSlots; ++i) {
        // Each slot's second clip starts 0.01 s later than the previous slot's, so the overlaps
        // differ from slot to slot.
        e.setVoice(i, take, kRate, {{0.0, 3.0, 0.0, 1.0}, {1.0 + 0.01 * i, 4.0, 0.5, 1.0}});
        e.voices().setGain(i, 0.05f);
        e.voices().setPresence(i, 1.0f);
        e.voices().setStyle(i, 3);
    }
    e.voices().setEchoBeat(0.5);
    e.voices().setReverbSend(0.5f);
    // Holds two floats per frame for the largest block rendered, 4096 frames.
    std::vector<float> out(2 * 4096);
    auto render = [&](int frames, int times) {
        for (int i = 0; i < times; ++i) e.outputBuffer(out.data(), frames, quavora::HostClock::now());
    };
    e.play();
    render(480, 10);
    int64_t allocations = 0, frees = 0;
    {
        qxtest::AllocationScope scope;
        render(480, 100);
        render(4096, 3);
        e.transport().seek(0.5);  // effects reset, reverb cleared
        // Blocks of 481 frames give an odd block size.
        render(481, 20);
        // Slots 0–7 get styles 0, 1, 2, 3, 4, 0, 1, 2, so slot 1 moves from 3 to 1, which the last
        // check reads back.
        for (int i = 0; i < 8; ++i) e.voices().setStyle(i, i % 5);  // fade, reconfigure, fade in
        e.voices().setEchoBeat(0.61);
        render(480, 40);
        for (int i = 8; i < 16; ++i) e.voices().setGain(i, 0.0f);  // silenced while sounding
        render(480, 10);
        e.transport().pause();
        render(480, 10);  // reverb tail only
        e.play();
        render(480, 100);  // past the takes: echoes and reverb dying away
        allocations = scope.allocations();
        frees = scope.frees();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    EXPECT_EQ(e.voices().voice(1).effect.appliedStyle(), 1) << "the new style was applied while counting";
}

}  // namespace
