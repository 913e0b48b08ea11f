// Track slots, transport commands, the end of the song, the song clock and the
// chunked render, on engines rendered offline.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "api/qx.h"
#include "render_fixture.h"
#include "support/engine_handle.h"
#include "support/test_util.h"

using quavora::ClockEntry;
using quavora::Engine;
using namespace qxrender;

namespace {

// A stereo ramp whose every frame differs, so that an off-by-one shows.
std::vector<int16_t> ramp(int64_t frames, int channels = 2) {
    // Fills an interleaved buffer of frames times channels. Each sample is (i*37 + c*1000) % 30000
    // - 15000, so values stay within -15000..14999 and neighbouring frames differ by 37 until the
    // wrap. For example, frame 0 gives -15000 on the left and -14000 on the right, and frame 1
    // gives -14963 on the left.
    std::vector<int16_t> s(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<size_t>(i * channels + c)] = static_cast<int16_t>((i * 37 + c * 1000) % 30000 - 15000);
    return s;
}

// Each test gets its own temporary directory and engine handle. Members are destroyed in reverse
// declaration order, so the engine is torn down before the directory object.
class Transport : public ::testing::Test {
protected:
    qxtest::TempDir dir{"transport"};
    qxtest::EngineHandle engine{kRate};

    // Writes the samples as a cache file in the test directory and returns its path. Tests pass
    // headerFrames and magic to build files whose header disagrees with the data or carries the
    // wrong magic.
    std::string cache(const std::string& name, int channels, const std::vector<int16_t>& s, int64_t headerFrames = -1,
                      const char* magic = "QPCM") {
        writeCache(dir.file(name), channels, s, headerFrames, magic);
        return dir.file(name);
    }
    // Reads clock entry number n from the engine's transport.
    ClockEntry entry(int64_t n) const { return engine->transport().entry(n); }
};

TEST_F(Transport, SetTrackAcceptsGoodFilesAndRefusesBadOnesKeepingTheSlot) {
    const auto good = ramp(1000);
    ASSERT_TRUE(engine->setTrack(3, cache("good.qpcm", 2, good).c_str()));
    // Remembers the mapping so each refused load below can be checked to leave slot 3 exactly as
    // it was.
    const void* mapped = engine->mixer().track(3).mapping;
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(engine->mixer().track(3).frames, 1000);
    EXPECT_EQ(engine->mixer().track(3).channels, 2);
    EXPECT_EQ(engine->mixer().track(3).gain.load(), 0.0f) << "a new slot stays silent until its gain is set";

    // Ten bytes of 'Q', written by hand, so the loader meets a file too short to parse.
    std::vector<char> tooShort(10, 'Q');
    {
        FILE* f = std::fopen(dir.file("short.qpcm").c_str(), "wb");
        std::fwrite(tooShort.data(), 1, tooShort.size(), f);
        std::fclose(f);
    }
    struct Case { int slot; std::string path; };
    // Refusals: slots 16 and -1 fall outside the slots, then a three-channel file, the wrong
    // magic, a truncated file, a missing file and a directory are each refused.
    const Case refused[] = {
        {16, dir.file("good.qpcm")},
        {-1, dir.file("good.qpcm")},
        {3, cache("three.qpcm", 3, ramp(10, 3))},
        {3, cache("magic.qpcm", 2, good, -1, "QPCX")},
        {3, dir.file("short.qpcm")},
        {3, dir.file("missing.qpcm")},
        {3, dir.path()},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(engine->setTrack(c.slot, c.path.c_str())) << c.slot << " " << c.path;
        EXPECT_EQ(engine->mixer().track(3).mapping, mapped) << c.path;
        EXPECT_EQ(engine->mixer().track(3).frames, 1000);
    }
    // The C API reports the refusal as 0, even with an empty path that would otherwise empty the
    // slot.
    EXPECT_EQ(qx_set_track(engine.handle, 20, ""), 0);

    // A data part shorter than the header says: only the frames present play.
    ASSERT_TRUE(engine->setTrack(4, cache("cut.qpcm", 1, ramp(700, 1), 5000).c_str()));
    // The frame count comes from the data actually present (700), not from the 5000 the header
    // claims.
    EXPECT_EQ(engine->mixer().track(4).frames, 700);
    EXPECT_EQ(engine->mixer().track(4).channels, 1);

    // An empty or null path empties the slot.
    EXPECT_TRUE(engine->setTrack(3, ""));
    EXPECT_EQ(engine->mixer().track(3).mapping, nullptr);
    EXPECT_EQ(engine->mixer().track(3).samples, nullptr);
    EXPECT_EQ(engine->mixer().track(3).frames, 0);
    // Emptying a slot clears its mapping, samples and frame count but leaves the channel count at
    // 2.
    EXPECT_EQ(engine->mixer().track(3).channels, 2);
    EXPECT_TRUE(engine->setTrack(4, nullptr));
    EXPECT_EQ(engine->mixer().track(4).mapping, nullptr);
}

TEST_F(Transport, DirectModeIsTheExactSumOfTheTracks) {
    const auto stereo = ramp(20000);
    const auto mono = ramp(15000, 1);
    ASSERT_TRUE(engine->setTrack(0, cache("s.qpcm", 2, stereo).c_str()));
    ASSERT_TRUE(engine->setTrack(5, cache("m.qpcm", 1, mono).c_str()));
    ASSERT_TRUE(engine->setTrack(7, cache("skip1.qpcm", 2, stereo).c_str()));
    ASSERT_TRUE(engine->setTrack(8, cache("skip2.qpcm", 2, stereo).c_str()));
    engine->mixer().setTrackGain(0, 0.5f);
    engine->mixer().setTrackGain(5, 1.5f);
    engine->mixer().setTrackGain(7, 0.0f);   // skipped
    engine->mixer().setTrackGain(8, -1.0f);  // skipped
    engine->mixer().setTrackGain(16, 1.0f);  // no such slot: nothing
    engine->play();
    // Renders 480 frames past the stereo track's end and 5480 past the mono track's end, so the
    // silence after each end is checked too.
    const auto out = renderFrames(*engine, 20480, 1000);
    for (int64_t i = 0; i < 20480; ++i) {
        float l = 0, r = 0;
        // The expected mix is sample/32768 times gain, summed over tracks that still have data.
        // Frame 0 left: 0.5*(-15000)/32768 + 1.5*(-15000)/32768 ≈ -0.9155. Frame 0 right: the
        // stereo sample is -14000, giving ≈ -0.9003.
        if (i < 20000) {
            l += 0.5f * (1.0f / 32768.0f) * stereo[static_cast<size_t>(2 * i)];
            r += 0.5f * (1.0f / 32768.0f) * stereo[static_cast<size_t>(2 * i + 1)];
        }
        if (i < 15000) {
            // A mono track's sample feeds both output channels with the same gain.
            const float m = 1.5f * (1.0f / 32768.0f) * mono[static_cast<size_t>(i)];
            l += m;
            r += m;
        }
        // ASSERT_FLOAT_EQ allows a few ULPs, so a different order of summing tracks still passes.
        ASSERT_FLOAT_EQ(out[static_cast<size_t>(2 * i)], l) << "frame " << i;
        ASSERT_FLOAT_EQ(out[static_cast<size_t>(2 * i + 1)], r) << "frame " << i;
    }
}

TEST_F(Transport, MonoAndStereoTracksOfTheSameContentSoundTheSame) {
    const auto mono = tone(330.0, 9600, 1);
    const auto stereo = tone(330.0, 9600, 2);
    for (double tempo : {1.0, 0.8}) {
        // One output from the mono file and one from the stereo file, rendered on separate engines
        // at the same tempo.
        std::vector<float> outs[2];
        for (int k = 0; k < 2; ++k) {
            Engine e(kRate);
            ASSERT_TRUE(e.setTrack(2, cache(k ? "st.qpcm" : "mo.qpcm", k ? 2 : 1, k ? stereo : mono).c_str()));
            e.mixer().setTrackGain(2, 0.7f);
            e.transport().setTempo(tempo);
            e.play();
            outs[k] = renderFrames(e, 4800);
        }
        // Must hold at tempo 0.8 as well, where the stretched path renders, not only in direct
        // mode.
        ASSERT_EQ(outs[0], outs[1]) << "tempo " << tempo;
        // Left equals right in every frame, because both inputs carry the same tone on each
        // channel.
        for (size_t i = 0; i < outs[0].size(); i += 2) ASSERT_EQ(outs[0][i], outs[0][i + 1]);
    }
}

TEST_F(Transport, SeekTargetsAndCommandPrecedence) {
    struct Case { double seconds; int64_t frame; };
    // With 48000 frames per second, 12.5 s maps to frame 600000. Negative values and NaN clamp to
    // 0, 2.5 frames rounds to 3, and 1e300 is capped at 4e18.
    const Case cases[] = {{-5.0, 0}, {12.5, 600000}, {std::nan(""), 0}, {1.0 / kRate * 2.5, 3}, {1e300, 4000000000000000000LL}};
    for (const Case& c : cases) {
        engine->transport().seek(c.seconds);
        EXPECT_EQ(engine->transport().pendingCommand(), c.frame) << c.seconds;
    }

    ASSERT_TRUE(engine->setTrack(0, cache("r.qpcm", 2, ramp(100000)).c_str()));
    engine->mixer().setTrackGain(0, 1.0f);
    // Seek then pause before the next chunk: the pause is ignored, the seek applies.
    engine->play();
    renderFrames(*engine, 960);
    // A pause issued after a pending seek does not replace it: the pending command stays the seek
    // target of kRate frames.
    engine->transport().seek(1.0);
    engine->transport().pause();
    EXPECT_EQ(engine->transport().pendingCommand(), kRate);
    renderFrames(*engine, 480);
    EXPECT_EQ(engine->transport().songFrame().value(), kRate);
    EXPECT_FALSE(engine->transport().playing());
    // The applied seek is also recorded as the song frame of the last command.
    EXPECT_EQ(engine->transport().commandSongFrame(), kRate);

    // Play while a seek is pending: playback starts at the seek target.
    engine->transport().seek(0.5);
    // Play with a seek to 0.5 s pending starts from frame 24000, not from where the song stopped.
    engine->play();
    const auto out = renderFrames(*engine, 480);
    const auto s = ramp(100000);
    // With gain 1, the output is exactly the sample at frame 24000 divided by 32768.
    EXPECT_EQ(out[0], s[2 * 24000] / 32768.0f);
    EXPECT_EQ(out[2 * 479 + 1], s[2 * (24000 + 479) + 1] / 32768.0f);
    EXPECT_EQ(engine->transport().songFrame().value(), 24480);

    // Play restarts at the rendered position, pause (no device) keeps it.
    engine->transport().pause();
    renderFrames(*engine, 480);
    EXPECT_EQ(engine->transport().songFrame().value(), 24480);
    engine->play();
    renderFrames(*engine, 480);
    EXPECT_EQ(engine->transport().songFrame().value(), 24960);
}

TEST_F(Transport, SongEndsInsideAChunkAndIsReportedOnce) {
    const auto s = ramp(11 * kRate);
    ASSERT_TRUE(engine->setTrack(0, cache("end.qpcm", 2, s).c_str()));
    engine->mixer().setTrackGain(0, 1.0f);
    const qx_handle h = engine.handle;
    // The 10 s duration ends the song at frame 480000. Seeking to 9.99 s puts it at frame 479520,
    // 480 frames before that end.
    qx_set_duration(h, 10.0);
    qx_seek(h, 9.99);
    qx_play(h);
    std::vector<float> out(2 * 2048, 1.0f);
    const int64_t countBefore = engine->transport().clockCount();
    // One call of 2048 frames crosses the end. The first 480 frames carry track data and the rest
    // are zero, although the track itself lasts 11 s.
    qx_render(h, out.data(), 2048);
    for (int i = 0; i < 480; ++i) ASSERT_EQ(out[static_cast<size_t>(2 * i)], s[static_cast<size_t>(2 * (479520 + i))] / 32768.0f);
    for (int i = 480; i < 2048; ++i) ASSERT_EQ(out[static_cast<size_t>(2 * i)], 0.0f) << "frame " << i;
    EXPECT_EQ(qx_playing(h), 0);
    // The end is reported once: the first consume returns 1 and clears it.
    EXPECT_EQ(qx_consume_ended(h), 1);
    EXPECT_EQ(qx_consume_ended(h), 0);
    EXPECT_EQ(engine->transport().songFrame().value(), 10.0 * kRate);
    // The chunk's entry and the end entry.
    ASSERT_EQ(engine->transport().clockCount(), countBefore + 2);
    const ClockEntry chunk = entry(countBefore), end = entry(countBefore + 1);
    EXPECT_TRUE(chunk.playing);
    EXPECT_NEAR(chunk.songSeconds.value(), 9.99, 1e-12);
    EXPECT_EQ(end.outputFrame.value(), chunk.outputFrame.value() + 480);
    EXPECT_EQ(end.songSeconds.value(), 10.0);
    EXPECT_FALSE(end.playing);
    // A stopped entry advances the song by 0 per frame, so extrapolating from it stays at 10 s.
    EXPECT_EQ(end.songPerFrame, 0.0);
    // Ended and paused: nothing moves, no second report.
    qx_render(h, out.data(), 2048);
    EXPECT_EQ(qx_consume_ended(h), 0);
    EXPECT_EQ(engine->transport().songFrame().value(), 10.0 * kRate);
    // Playing again at the end ends again at once.
    qx_play(h);
    qx_render(h, out.data(), 480);
    EXPECT_EQ(qx_consume_ended(h), 1);
    EXPECT_EQ(out[0], 0.0f);
}

TEST_F(Transport, PositionShowsSeeksAtOnceAndIsClampedByTheDuration) {
    const qx_handle h = engine.handle;
    EXPECT_EQ(qx_position(h), 0.0);
    qx_seek(h, 30.0);
    EXPECT_EQ(qx_position(h), 30.0);
    qx_set_duration(h, 20.0);
    // The position shown is clamped to the duration: 30 s becomes 20 s.
    EXPECT_EQ(qx_position(h), 20.0);
    qx_set_duration(h, 0.0);
    // Before any output callback: the rendered position minus the output delay.
    qx_set_output_delay(h, 10.0);
    qx_seek(h, 0.0);
    qx_play(h);
    renderFrames(*engine, 4800);
    // A 10 ms delay at 48000 Hz is 480 frames, so (4800 - 480)/48000 = 0.09 s.
    EXPECT_NEAR(qx_position(h), (4800.0 - 480.0) / kRate, 1e-9);
    EXPECT_NEAR(engine->transport().cachedOutputLatencyMs(), 10.0, 1e-12);
    // A command not yet heard shows its own position.
    // The rendered frames are heard far in the future.
    engine->transport().stampOutput(quavora::HostClock::now() + std::chrono::seconds(1000));
    qx_seek(h, 2.0);
    renderFrames(*engine, 480);
    EXPECT_EQ(qx_position(h), 2.0);
}

TEST_F(Transport, SongAtNanosExtrapolatesAndKeepsToTheOldestReadableEntry) {
    const qx_handle h = engine.handle;
    bool playing = true;
    // With no clock entries, the song is at 0 and not playing.
    EXPECT_EQ(engine->transport().songAtNanos(quavora::HostClock::now(), playing).value(), 0.0);
    EXPECT_FALSE(playing);
    // Handle 0 yields NaN rather than a position.
    EXPECT_TRUE(std::isnan(qx_song_at_capture(0, 0)));

    engine->transport().setTempo(1.0);
    engine->play();
    renderFrames(*engine, 2100 * 480);  // more chunks than the ring holds
    const int64_t count = engine->transport().clockCount();
    ASSERT_EQ(count, 2100);
    // Pretend a device: output frame F is heard at host time T.
    const int64_t T = 1000000000000LL;
    // F = 2100 chunks × 480 = 1008000 output frames.
    const int64_t F = engine->transport().outputFrames().value();
    ASSERT_EQ(engine->transport().publishedOutputFrames().value(), F);
    engine->transport().stampOutput(quavora::hostTime(T));
    ClockEntry e;
    // Later than the newest entry: extrapolated with its rate.
    const double later = engine->transport().songAtNanos(quavora::hostTime(T + 500000000LL), playing, &e).value();
    EXPECT_TRUE(playing);
    EXPECT_NEAR(later, (static_cast<double>(F) + 24000.0) / kRate, 1e-9);
    EXPECT_EQ(e.outputFrame.value(), F - 480);
    EXPECT_EQ(e.tempo, 1.0);
    // Earlier than every readable entry: the oldest readable entry's position.
    const double early = engine->transport().songAtNanos(quavora::hostTime(T - 100000000000LL), playing, &e).value();
    // Only the newest 2040 entries stay readable. The oldest is entry 60, at output frame 28800,
    // which is 0.6 s.
    const int64_t oldest = count - 2040;
    EXPECT_EQ(e.outputFrame.value(), oldest * 480);
    EXPECT_NEAR(early, static_cast<double>(oldest * 480) / kRate, 1e-9);
    // Inside the history, and shifted by the latency offset at capture.
    const double mid = engine->transport().songAtNanos(quavora::hostTime(T - 1000000000LL), playing).value();
    EXPECT_NEAR(mid, (static_cast<double>(F) - kRate) / kRate, 1e-9);
    // A 250 ms offset moves the capture another 12000 frames back: (F - 60000)/48000 = 19.75 s.
    qx_set_latency_offset(h, 250.0);
    EXPECT_NEAR(qx_song_at_capture(h, T - 1000000000LL), (static_cast<double>(F) - 1.25 * kRate) / kRate, 1e-9);
    // frameAtNanos applies no latency offset and still maps to F - kRate.
    EXPECT_EQ(engine->transport().frameAtNanos(quavora::hostTime(T - 1000000000LL)).value(), F - kRate);
}

TEST_F(Transport, PauseRewindsToWhatIsHeard) {
    ASSERT_TRUE(engine->setTrack(0, cache("p.qpcm", 2, ramp(10 * kRate)).c_str()));
    engine->play();
    renderFrames(*engine, 5 * kRate);
    // The device is one second behind the render: frame 1 s is being heard now.
    engine->transport().stampOutput(quavora::HostClock::now() + std::chrono::seconds(4));
    engine->transport().pause();
    EXPECT_LT(engine->transport().position(), 3.0);
    renderFrames(*engine, 480);
    EXPECT_FALSE(engine->transport().playing());
    EXPECT_GE(engine->transport().songFrame().value(), 1.0 * kRate);
    // The rewound position must fall between 1 s and 3 s, short of the 5 s rendered.
    EXPECT_LT(engine->transport().songFrame().value(), 3.0 * kRate) << "pause should rewind to the heard position";
    const double at = engine->transport().songFrame().value();
    engine->play();
    renderFrames(*engine, 480);
    // Play resumes from the rewound frame rounded to a whole frame, then advances one 480-frame
    // chunk.
    EXPECT_EQ(engine->transport().songFrame().value(), std::round(at) + 480) << "play resumes where the pause left the song";
}

TEST_F(Transport, ChunksClockEntriesAndStretcherFeed) {
    ASSERT_TRUE(engine->setTrack(0, cache("c.qpcm", 2, tone(200.0, 30 * kRate, 2)).c_str()));
    engine->mixer().setTrackGain(0, 1.0f);
    engine->play();
    // 5000 frames: chunks of 2048, 2048 and 904, one entry each.
    const int64_t n0 = engine->transport().clockCount();
    // A single 5000-frame request is split into chunks of at most 2048, with one clock entry per
    // chunk.
    renderFrames(*engine, 5000, 5000);
    ASSERT_EQ(engine->transport().clockCount(), n0 + 3);
    EXPECT_EQ(entry(n0).outputFrame.value(), 0);
    EXPECT_EQ(entry(n0 + 1).outputFrame.value(), 2048);
    EXPECT_EQ(entry(n0 + 2).outputFrame.value(), 4096);
    EXPECT_NEAR(entry(n0 + 2).songSeconds.value(), 4096.0 / kRate, 1e-12);
    // At tempo 1, each output frame advances the song by 1/48000 s.
    EXPECT_NEAR(entry(n0 + 2).songPerFrame, 1.0 / kRate, 1e-15);
    EXPECT_EQ(engine->transport().publishedOutputFrames().value(), 5000);

    // Source frames fed per chunk at a few tempos.
    struct Case { double tempo; int chunk; std::vector<int64_t> feeds; };
    const Case cases[] = {
        {1.5, 2048, {3072, 3072, 3072}},
        {0.75, 2048, {1536, 1536, 1536}},
        // After the restart chunk (529, carry 0.1) the fraction adds up to a
        // whole frame every tenth chunk.
        {1.1, 481, {529, 529, 529, 529, 529, 529, 529, 529, 530, 529, 529, 529, 529, 529, 529, 529, 529, 529, 530, 529}},
    };
    for (const Case& c : cases) {
        engine->transport().setTempo(c.tempo);
        engine->transport().seek(1.0);
        // The first chunk after a seek takes the seek, tempo and restart, so it is left out of the
        // per-chunk feed counts.
        renderFrames(*engine, c.chunk, c.chunk);  // applies the seek, tempo and restart
        int64_t before = engine->mixer().sourceFrame();
        const double songBefore = engine->transport().songFrame().value();
        for (size_t i = 0; i < c.feeds.size(); ++i) {
            renderFrames(*engine, c.chunk, c.chunk);
            EXPECT_EQ(engine->mixer().sourceFrame() - before, c.feeds[i]) << "tempo " << c.tempo << " chunk " << i;
            before = engine->mixer().sourceFrame();
        }
        // The song advances by exactly tempo × chunk frames, whatever whole frames were fed. At
        // 1.1 over twenty chunks of 481, that is 10582 frames.
        EXPECT_NEAR(engine->transport().songFrame().value(), songBefore + c.tempo * c.chunk * static_cast<double>(c.feeds.size()), 1e-6);
    }
    // +12 semitones at tempo 1 stretches with a factor of 2.
    engine->transport().setTempo(1.0);
    engine->transport().setSemitones(12.0);
    // After the semitone change is rendered, the mixer reports stretching even at tempo 1.
    renderFrames(*engine, 480);
    EXPECT_TRUE(engine->mixer().stretching());
    EXPECT_EQ(engine->mixer().stretcher().transposition(), 2.0f);
    // At 48000 Hz the limit is 8000/48000/√2 ≈ 0.1179.
    EXPECT_FLOAT_EQ(engine->mixer().stretcher().tonalityLimit(), static_cast<float>(8000.0 / kRate / std::sqrt(2.0)));
}

TEST_F(Transport, InvalidTempoOrTranspositionKeepsTheValuesInForce) {
    ASSERT_TRUE(engine->setTrack(0, cache("i.qpcm", 2, tone(200.0, 10 * kRate, 2)).c_str()));
    engine->mixer().setTrackGain(0, 1.0f);
    engine->transport().setTempo(0.8);
    engine->play();
    renderFrames(*engine, 4800);
    // NaN, zero, negative and infinite tempos are each ignored: tempo stays 0.8 and 4800 frames
    // advance the song by 3840.
    for (double bad : {std::nan(""), 0.0, -1.0, static_cast<double>(INFINITY)}) {
        engine->transport().setTempo(bad);
        const double before = engine->transport().songFrame().value();
        const auto out = renderFrames(*engine, 4800);
        EXPECT_EQ(engine->transport().tempo(), 0.8) << bad;
        EXPECT_NEAR(engine->transport().songFrame().value() - before, 0.8 * 4800, 1e-6) << bad;
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
    engine->transport().setTempo(0.8);
    engine->transport().setSemitones(std::nan(""));
    renderFrames(*engine, 960);
    // A NaN transposition leaves semitones at 0.0, the value in force, since none was set earlier.
    EXPECT_EQ(engine->transport().semitones(), 0.0);
}

TEST_F(Transport, RenderGivesUpAfterHalfAMillisecondOfContention) {
    ASSERT_TRUE(engine->setTrack(0, cache("k.qpcm", 2, tone(200.0, 5 * kRate, 2)).c_str()));
    engine->mixer().setTrackGain(0, 1.0f);
    const qx_handle h = engine.handle;
    qx_play(h);
    renderFrames(*engine, 960);
    const double song = engine->transport().songFrame().value();
    std::atomic<bool> held{false}, done{false};
    // Holds the render lock until told to stop, so the render call below cannot take it.
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(engine->renderLock());
        held = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::yield();
    // Prefilled with 1.0, so the later zero check proves the skipped call wrote silence.
    std::vector<float> out(2 * 480, 1.0f);
    const int64_t count = engine->transport().clockCount();
    qx_render(h, out.data(), 480);
    done = true;
    holder.join();
    for (float v : out) ASSERT_EQ(v, 0.0f);
    // The call that could not take the lock counts as one silent callback.
    EXPECT_EQ(engine->silentCallbacks(), 1);
    // The skipped call wrote nothing that belongs to the lock holder: the
    // next call that holds the lock puts the held song on the clock first.
    EXPECT_EQ(engine->transport().outputFrames().value(), 960);
    EXPECT_EQ(engine->transport().clockCount(), count);
    // The next call first records a stopped entry at output frame 960, holding the song where it
    // was, and then its own playing chunk at 1440.
    qx_render(h, out.data(), 480);
    EXPECT_EQ(engine->transport().outputFrames().value(), 1920);
    EXPECT_EQ(engine->transport().publishedOutputFrames().value(), 1920);
    ASSERT_EQ(engine->transport().clockCount(), count + 2);
    EXPECT_FALSE(entry(count).playing);
    EXPECT_EQ(entry(count).outputFrame.value(), 960);
    EXPECT_EQ(entry(count).songSeconds.value(), song / kRate);
    // Then it renders normally again.
    EXPECT_TRUE(entry(count + 1).playing);
    EXPECT_EQ(entry(count + 1).outputFrame.value(), 1440);
    EXPECT_EQ(engine->transport().songFrame().value(), song + 480);
    // Frame 100 of the normal chunk carries the tone again.
    EXPECT_NE(out[2 * 100], 0.0f);
}

}  // namespace
