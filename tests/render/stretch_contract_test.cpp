// The time-stretcher's contract, measured on rendered audio: every call returns
// its frames, a tone keeps its pitch at any tempo and moves by exactly the
// transposition, a click after a seek lands where the song clock says, and the
// way back to direct mode continues at the song position.
#include <gtest/gtest.h>

#include <memory>

#include "api/qx.h"
#include "render_fixture.h"
#include "support/test_util.h"
#include "support/timing_road.h"

using quavora::Engine;
using namespace qxrender;

namespace {

// A short windowed 3 kHz burst centred on `at`, added into a stereo track.
void addClick(std::vector<int16_t>& s, int64_t at) {
    for (int i = -48; i < 48; ++i) {
        const double w = 0.5 + 0.5 * std::cos(M_PI * i / 48.0);
        const auto v = static_cast<int16_t>(std::lround(26000.0 * w * std::cos(2.0 * M_PI * 3000.0 * i / kRate)));
        s[static_cast<size_t>(2 * (at + i))] = v;
        s[static_cast<size_t>(2 * (at + i) + 1)] = v;
    }
}

// How far from the clock a click may land, in frames. A restart places the
// stretcher's tonal sound on the clock (the readings are measured against
// it); when the song is slowed down and transposed up, the library brings
// clicks out about 4.5 ms ahead of that tonal sound.
double clickTolerance(double tempo, double semitones, double ms) {
    return (tempo < 1.0 && semitones > 0.0 ? 5.0 : ms) * 0.001 * kRate;
}

// The output frame at which the song clock says song second `s` is heard,
// from the playing entries written since entry `from`; -1 when none covers it.
double outputFrameOfSong(const quavora::Transport& t, int64_t from, double s) {
    const int64_t count = t.clockCount();
    for (int64_t n = from; n < count; ++n) {
        const quavora::ClockEntry e = t.entry(n);
        if (!e.playing || e.songPerFrame <= 0.0) continue;
        const int64_t end = n + 1 < count ? t.entry(n + 1).outputFrame.value() : t.publishedOutputFrames().value();
        const double offset = (s - e.songSeconds.value()) / e.songPerFrame;
        if (offset >= 0.0 && offset < static_cast<double>(end - e.outputFrame.value())) {
            return static_cast<double>(e.outputFrame.value()) + offset;
        }
    }
    return -1.0;
}

// The song second the clock says output frame `frame` plays, from the entries
// written since entry `from`; NAN when it does not play.
double songAtOutputFrame(const quavora::Transport& t, int64_t from, int64_t frame) {
    const int64_t count = t.clockCount();
    for (int64_t n = count - 1; n >= from; --n) {
        const quavora::ClockEntry e = t.entry(n);
        if (e.outputFrame.value() > frame) continue;
        if (!e.playing) return NAN;
        return e.songSeconds.value() + static_cast<double>(frame - e.outputFrame.value()) * e.songPerFrame;
    }
    return NAN;
}

// The first entry since `from` that plays; its index, or -1.
int64_t firstPlayingEntry(const quavora::Transport& t, int64_t from) {
    for (int64_t n = from; n < t.clockCount(); ++n)
        if (t.entry(n).playing) return n;
    return -1;
}

class StretchContract : public ::testing::Test {
protected:
    qxtest::TempDir dir{"stretch"};
    std::unique_ptr<Engine> engine = std::make_unique<Engine>(kRate);

    void load(const std::vector<int16_t>& stereo) {
        writeCache(dir.file("t.qpcm"), 2, stereo);
        ASSERT_TRUE(engine->setTrack(0, dir.file("t.qpcm").c_str()));
        engine->mixer().setTrackGain(0, 1.0f);
    }
};

TEST_F(StretchContract, ToneKeepsItsPitchAndMovesByTheTransposition) {
    load(tone(440.0, 20 * kRate, 2));
    struct Case { double tempo, semitones; };
    const Case cases[] = {{0.5, 0}, {0.8, 0}, {1.25, 0}, {1.5, 0}, {1.0, 2}, {0.8, 2}, {1.25, -3}, {1.0, 12}};
    for (const Case& c : cases) {
        engine->transport().setTempo(c.tempo);
        engine->transport().setSemitones(c.semitones);
        engine->transport().seek(1.0);
        engine->play();
        const auto out = renderFrames(*engine, kRate);  // one second
        // Skip the first 0.2 s, measure the rest in both channels.
        const double expected = 440.0 * std::pow(2.0, c.semitones / 12.0);
        for (int ch = 0; ch < 2; ++ch) {
            const double hz = frequencyOf(channel(out, ch, kRate / 5));
            const double cents = 1200.0 * std::log2(hz / expected);
            if (ch == 0) std::printf("tempo %.2f semitones %+.0f: %.3f Hz, %+.3f cents\n", c.tempo, c.semitones, hz, cents);
            EXPECT_LT(std::fabs(cents), 0.5) << "tempo " << c.tempo << " semitones " << c.semitones << ": " << hz << " Hz";
        }
        EXPECT_GT(rms(channel(out, 0), kRate / 5, kRate / 2), 0.25) << "tempo " << c.tempo;
    }
    EXPECT_EQ(engine->mixer().underrunFrames(), 0);
}

TEST_F(StretchContract, EveryCallGetsAllItsFramesAtEveryTempo) {
    load(tone(300.0, 60 * kRate, 2));
    for (int step = 0; step <= 10; ++step) {
        const double tempo = 0.5 + 0.1 * step;
        engine->transport().setTempo(tempo);
        engine->transport().setSemitones(tempo == 1.0 ? 1.0 : 0.0);
        engine->transport().seek(2.0);
        engine->play();
        // Odd call sizes, several seconds: a stretcher that came up short would
        // leave silent frames in a steady tone.
        const auto out = renderFrames(*engine, 3 * kRate, 479);
        const auto left = channel(out, 0);
        size_t quiet = 0, run = 0;
        for (size_t i = kRate / 10; i < left.size(); ++i) {
            run = std::fabs(left[i]) < 1e-6f ? run + 1 : 0;
            quiet = std::max(quiet, run);
        }
        EXPECT_LT(quiet, 4u) << "tempo " << tempo << " left a gap of " << quiet << " frames";
        const double seconds = engine->transport().songFrame().value() / kRate;
        EXPECT_NEAR(seconds, 2.0 + 3.0 * tempo, 1e-6) << "tempo " << tempo;
    }
    EXPECT_EQ(engine->mixer().underrunFrames(), 0);

    // From tempo 0.5 at -12 straight to tempo 2 at +12 the library falls short
    // of output; the pipeline restarts it rather than play gaps.
    engine->transport().setTempo(0.5);
    engine->transport().setSemitones(-12.0);
    renderFrames(*engine, 20000);
    engine->transport().setTempo(2.0);
    engine->transport().setSemitones(12.0);
    renderFrames(*engine, 4800);
    const auto out = renderFrames(*engine, kRate);
    const auto left = channel(out, 0);
    size_t quiet = 0, run = 0;
    for (float v : left) {
        run = std::fabs(v) < 1e-6f ? run + 1 : 0;
        quiet = std::max(quiet, run);
    }
    EXPECT_LT(quiet, 4u);
    EXPECT_GT(rms(left, 0, left.size()), 0.2);
}

TEST_F(StretchContract, ClickAfterSeekLandsWhereTheClockSays) {
    std::vector<int16_t> s(static_cast<size_t>(2 * 12 * kRate), 0);
    const int64_t click = 6 * kRate;
    addClick(s, click);
    load(s);
    // primed: the song already stands at the seek target when the new settings
    // are primed (a singer who picks the practice tempo, then presses play),
    // so the seek and play find the stretcher ready.
    struct Case { double tempo, semitones; int64_t lead; bool primed; };
    const Case cases[] = {{0.8, 0, 12000, false}, {1.0, 2, 12000, false}, {1.25, 0, 12000, false},
                          {0.8, 2, 12000, false}, {1.25, -3, 12000, false}, {0.8, 0, 0, false},
                          {1.25, 2, 0, false},    {1.25, 0, 12000, true},   {1.5, 0, 12000, true},
                          {1.0, 2, 12000, true}};
    for (const Case& c : cases) {
        // The new tempo applies first (one paused chunk), then the seek restarts
        // the stretcher at it.
        const double target = static_cast<double>(click - c.lead) / kRate;
        engine->transport().pause();
        if (c.primed) {
            engine->transport().seek(target);
            renderFrames(*engine, 480);
        }
        engine->transport().setTempo(c.tempo);
        engine->transport().setSemitones(c.semitones);
        renderFrames(*engine, 480);
        engine->transport().seek(target);
        engine->play();
        const int64_t start = engine->transport().outputFrames().value();
        const auto out = renderFrames(*engine, kRate / 2);
        const auto left = channel(out, 0);
        const double expected = static_cast<double>(c.lead) / c.tempo;
        const double got = burstCentre(left);
        std::printf("tempo %.2f semitones %+.0f lead %lld%s: click at %+.0f frames from the clock\n", c.tempo,
                    c.semitones, static_cast<long long>(c.lead), c.primed ? " primed" : "", got - expected);
        EXPECT_NEAR(got, expected, clickTolerance(c.tempo, c.semitones, 3.0))
            << "tempo " << c.tempo << " semitones " << c.semitones;
        EXPECT_GT(std::fabs(left[peakIndex(left)]), 0.2f);
        (void)start;
    }
}

// Tonal sound through the stretcher in the flows a singer uses: a gliding
// tone's pitch, read offline from the rendered output, names the song time
// the clock gives for it. This is what the loopback road measures through
// real devices, without their noise. Every setting lands within 1 ms: before
// the restart counted the library's rate-dependent offset, speeding up came
// 2.6 ms of song early at 1.5 and slowing down 1.0 ms late at 0.8 (1.4 ms
// at 0.8 and +2 semitones).
class TonalPlacement : public StretchContract {
protected:
    static constexpr int kWindow = 4096;
    static constexpr int kHop = 480;

    void SetUp() override {
        ASSERT_TRUE(qxtest::writeGlideSong(dir.file("glide.qpcm"), 40.0, kRate));
        ASSERT_TRUE(engine->setTrack(0, dir.file("glide.qpcm").c_str()));
        engine->mixer().setTrackGain(0, 1.0f);
    }
    // The settings applied while paused, then a seek to `at`.
    void standAt(double tempo, double semitones, double at) {
        engine->transport().pause();
        engine->transport().setTempo(tempo);
        engine->transport().setSemitones(semitones);
        renderFrames(*engine, 480);
        engine->transport().seek(at);
    }
    // Renders 4 s from here and measures them against the clock entries
    // written since `from`, leaving out the first 0.4 s (a change's own
    // transition).
    qxtest::GlideTiming measure(int64_t from, double semitones) {
        const int64_t start = engine->transport().outputFrames().value();
        const auto left = channel(renderFrames(*engine, 4 * kRate), 0);
        std::vector<float> midi(left.size() / kHop + 1);
        const int n = qx_analyze_pitch(left.data(), static_cast<int>(left.size()), kRate, midi.data(),
                                       static_cast<int>(midi.size()), static_cast<double>(kHop) / kRate, 0.9f, -45.0f);
        std::vector<double> song, pitch;
        for (int i = 40; i < n; ++i) {
            const int64_t centre = start + static_cast<int64_t>(i) * kHop + kWindow / 2;
            song.push_back(songAtOutputFrame(engine->transport(), from, centre));
            pitch.push_back(static_cast<double>(midi[static_cast<size_t>(i)]) - semitones);
        }
        return qxtest::glideTiming(song, pitch);
    }
    void check(const char* flow, double tempo, double semitones, const qxtest::GlideTiming& g) {
        std::printf(
            "%-20s tempo %.2f %+.0f st: tonal sound %+.2f ms of song from the clock (%d readings, worst %.2f ms)\n",
            flow, tempo, semitones, g.medianErrorMs, g.readings, g.worstErrorMs);
        EXPECT_GE(g.readings, 200) << flow;
        EXPECT_EQ(g.dropped, 0) << flow;
        EXPECT_LT(std::fabs(g.medianErrorMs), 1.0) << flow << " at tempo " << tempo << ", " << semitones << " st";
    }
};

TEST_F(TonalPlacement, PlayFromAStopAtEachSetting) {
    struct Setting { double tempo, semitones; };
    const Setting settings[] = {{1.0, 0}, {1.25, 0}, {1.5, 0}, {1.25, -3}, {0.8, 0}, {1.0, 2}, {0.8, 2}};
    for (const Setting& s : settings) {
        standAt(s.tempo, s.semitones, 4.0);
        const int64_t from = engine->transport().clockCount();
        engine->play();
        check("play from a stop", s.tempo, s.semitones, measure(from, s.semitones));
    }
}

TEST_F(TonalPlacement, PauseResumeChangeAndSeekWhilePlaying) {
    struct Setting { double tempo, semitones; };
    const Setting settings[] = {{0.8, 0}, {1.25, 0}, {1.5, 0}, {1.0, 2}};
    for (const Setting& s : settings) {
        standAt(s.tempo, s.semitones, 4.0);
        engine->play();
        renderFrames(*engine, 2 * kRate);
        engine->transport().pause();
        renderFrames(*engine, kRate / 2);
        int64_t from = engine->transport().clockCount();
        engine->play();
        check("pause and resume", s.tempo, s.semitones, measure(from, s.semitones));

        from = engine->transport().clockCount();
        engine->transport().seek(20.0);
        check("seek while playing", s.tempo, s.semitones, measure(from, s.semitones));

        standAt(1.0, 0.0, 4.0);
        engine->play();
        renderFrames(*engine, kRate);
        from = engine->transport().clockCount();
        engine->transport().setTempo(s.tempo);
        engine->transport().setSemitones(s.semitones);
        check("change while playing", s.tempo, s.semitones, measure(from, s.semitones));
    }
}

// A tempo change that stays in stretched mode does not restart the stretcher:
// the output already produced at the old ratio plays out first, which shifts
// audio against the clock by a fixed amount. This measures that shift.
TEST_F(StretchContract, TempoChangeInsideStretchedModeShiftsAudioInFlight) {
    std::vector<int16_t> s(static_cast<size_t>(2 * 12 * kRate), 0);
    const int64_t click = 6 * kRate;
    addClick(s, click);
    load(s);
    engine->transport().setTempo(0.8);
    renderFrames(*engine, 480);
    const int64_t seekTo = click - 24000;
    engine->transport().seek(static_cast<double>(seekTo) / kRate);
    engine->play();
    const auto before = renderFrames(*engine, 4800);
    engine->transport().setTempo(1.25);
    const auto after = renderFrames(*engine, kRate / 2);
    const double songAtChange = static_cast<double>(seekTo) + 0.8 * 4800;
    const double expected = (static_cast<double>(click) - songAtChange) / 1.25;
    const double got = burstCentre(channel(after, 0));
    std::printf("tempo 0.8 -> 1.25 while stretched: click %+.0f frames from the clock\n", got - expected);
    // The shift is bounded by what the stretcher holds: its reserve plus one window.
    EXPECT_LT(std::fabs(got - expected), 2500.0);
    EXPECT_LT(rms(channel(before, 0), 0, 4800), 1e-3) << "the click came before the tempo change";
}

// Back to normal tempo and pitch the tracks are read directly again, starting
// at exactly the rounded song position, and the song clock runs on without a jump.
TEST_F(StretchContract, BackToDirectModeContinuesAtTheSongPosition) {
    std::vector<int16_t> s(static_cast<size_t>(2 * 10 * kRate));
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);  // not periodic at 480
    for (const bool device : {false, true}) {
        // Offline, and as a device renders with the stretch worker running.
        engine = std::make_unique<Engine>(kRate);
        load(s);
        if (device) {
            ASSERT_TRUE(startWithoutDevice(*engine));
        }
        auto renderSome = [&](int64_t frames, int call) {
            return device ? renderDevice(*engine, frames, call) : renderFrames(*engine, frames, call);
        };
        engine->transport().setTempo(1.1);
        engine->transport().seek(1.0);
        engine->play();
        renderSome(4811, 481);
        if (device) {
            std::vector<float> buffer(2 * 481);
            settle(*engine, buffer.data(), 481);
        }
        ASSERT_TRUE(engine->mixer().stretching());
        const double songBefore = engine->transport().songFrame().value();
        ASSERT_NE(songBefore, std::round(songBefore)) << "the position should be fractional here";
        quavora::SongTime clockBefore;
        engine->transport().clockAt(quavora::OutputFrame(engine->transport().outputFrames().value()), clockBefore);
        engine->transport().setTempo(1.0);
        const auto out = renderSome(960, 480);
        EXPECT_FALSE(engine->mixer().stretching());
        const int64_t from = std::llround(songBefore);
        for (int i = 0; i < 960; ++i) {
            ASSERT_EQ(out[2 * i], s[static_cast<size_t>(2 * (from + i))] / 32768.0f) << "frame " << i << (device ? " (device)" : "");
            ASSERT_EQ(out[2 * i + 1], s[static_cast<size_t>(2 * (from + i) + 1)] / 32768.0f) << "frame " << i;
        }
        quavora::SongTime clockAfter;
        const quavora::ClockEntry first =
            engine->transport().clockAt(quavora::OutputFrame(engine->transport().outputFrames().value() - 960), clockAfter);
        EXPECT_NEAR(clockAfter.value(), clockBefore.value(), 1e-9);
        EXPECT_EQ(first.tempo, 1.0);
        EXPECT_NEAR(engine->transport().songFrame().value(), songBefore + 960, 1e-9);
        engine->stop();
    }
}

// With the stretch worker running (a device plays), a seek holds the song in
// silence until the stretcher for the new position is primed; the clock says
// so, and the click then lands where the clock says, as offline.
TEST_F(StretchContract, ClickAfterSeekLandsWhereTheClockSaysWithTheWorker) {
    std::vector<int16_t> s(static_cast<size_t>(2 * 12 * kRate), 0);
    const int64_t click = 6 * kRate;
    addClick(s, click);
    load(s);
    ASSERT_TRUE(startWithoutDevice(*engine));
    quavora::Transport& t = engine->transport();
    // primed: the worker has primed the new settings where the song stands
    // before the seek to that same place and play come.
    struct Case { double tempo, semitones; int64_t lead; bool primed; };
    const Case cases[] = {{0.8, 0, 12000, false}, {1.0, 2, 12000, false}, {1.25, -3, 12000, false},
                          {0.8, 2, 0, false},     {1.25, 2, 0, false},     {0.8, 0, 12000, true},
                          {1.25, 0, 12000, true}, {1.5, 0, 12000, true},   {1.0, 2, 12000, true}};
    std::vector<float> buffer(2 * 480);
    for (const Case& c : cases) {
        const double target = static_cast<double>(click - c.lead) / kRate;
        t.pause();
        if (c.primed) {
            t.seek(target);
            renderDevice(*engine, 480);
        }
        t.setTempo(c.tempo);
        t.setSemitones(c.semitones);
        renderDevice(*engine, 480);
        if (c.primed) {
            ASSERT_LT(settle(*engine, buffer.data()), 4000) << "the worker never primed";
        }
        t.seek(target);
        engine->play();
        const int64_t start = t.outputFrames().value();
        const int64_t entries = t.clockCount();
        const auto out = renderDevice(*engine, kRate, 480, std::chrono::microseconds(2000));
        const auto left = channel(out, 0);
        const int64_t playing = firstPlayingEntry(t, entries);
        ASSERT_GE(playing, 0) << "the song never started";
        const int64_t held = t.entry(playing).outputFrame.value() - start;
        EXPECT_NEAR(t.entry(playing).songSeconds.value(), static_cast<double>(click - c.lead) / kRate, 1e-9);
        // Nothing was heard while the clock held the song.
        EXPECT_EQ(rms(left, 0, static_cast<size_t>(held)), 0.0);
        const double expected = outputFrameOfSong(t, entries, static_cast<double>(click) / kRate) - static_cast<double>(start);
        const double got = burstCentre(left);
        std::printf("tempo %.2f semitones %+.0f lead %lld%s: held %lld frames, click at %+.0f frames from the clock\n",
                    c.tempo, c.semitones, static_cast<long long>(c.lead), c.primed ? " primed" : "",
                    static_cast<long long>(held), got - expected);

        EXPECT_NEAR(got, expected, clickTolerance(c.tempo, c.semitones, 3.0))
            << "tempo " << c.tempo << " semitones " << c.semitones;
        EXPECT_GT(std::fabs(left[peakIndex(left)]), 0.2f);
    }
    EXPECT_EQ(engine->mixer().primer().primedHere(), 0);
    engine->stop();
}

// A new tempo or transposition while the song plays (with the worker): the old
// settings play on until the primed stretcher takes over at a chunk boundary,
// where the clock changes too. The sound has no gap, its pitch is the old one
// before the takeover and the new one after it, and a click after the
// takeover lands where the clock says.
TEST_F(StretchContract, RateChangeWhilePlayingTakesOverWhereTheClockSays) {
    struct Case { double fromTempo, fromSemitones, toTempo, toSemitones; };
    const Case cases[] = {{1.0, 0, 0.8, 0}, {1.0, 0, 0.8, 2}, {0.8, 0, 0.8, 3}, {0.8, 2, 1.25, -3}};
    const int64_t click = 6 * kRate;
    for (int pass = 0; pass < 2; ++pass) {
        // Pass 0: a steady tone (gaps and pitch); pass 1: a click (position).
        std::vector<int16_t> s;
        if (pass == 0) {
            s = tone(440.0, 12 * kRate, 2, 0.4);
        } else {
            s.assign(static_cast<size_t>(2 * 12 * kRate), 0);
            addClick(s, click);
        }
        for (const Case& c : cases) {
            engine = std::make_unique<Engine>(kRate);
            load(s);
            ASSERT_TRUE(startWithoutDevice(*engine));
            quavora::Transport& t = engine->transport();
            t.setTempo(c.fromTempo);
            t.setSemitones(c.fromSemitones);
            t.seek(static_cast<double>(click) / kRate - 1.0);
            engine->play();
            std::vector<float> buffer(2 * 480);
            settle(*engine, buffer.data());
            const int64_t start = t.outputFrames().value();
            const int64_t entries = t.clockCount();
            t.setTempo(c.toTempo);
            t.setSemitones(c.toSemitones);
            const auto out = renderDevice(*engine, 2 * kRate, 480, std::chrono::microseconds(2000));
            const auto left = channel(out, 0);
            // The entry at which the new settings are in force.
            int64_t change = -1;
            for (int64_t n = entries; n < t.clockCount() && change < 0; ++n)
                if (t.entry(n).tempo == c.toTempo && t.entry(n).semitones == c.toSemitones) change = n;
            ASSERT_GE(change, 0) << "the new settings never took over";
            ASSERT_TRUE(t.entry(change).playing);
            const int64_t at = t.entry(change).outputFrame.value() - start;
            EXPECT_GE(at, quavora::TrackMixer::kSwapLead) << "the takeover came before its lead";
            if (pass == 0) {
                size_t quiet = 0, run = 0;
                for (float v : left) {
                    run = std::fabs(v) < 1e-6f ? run + 1 : 0;
                    quiet = std::max(quiet, run);
                }
                EXPECT_LT(quiet, 4u) << "a gap at the takeover";
                const double before = frequencyOf(channel(out, 0, 200, static_cast<size_t>(at) - 400));
                const double after = frequencyOf(channel(out, 0, static_cast<size_t>(at) + 2000, 8000));
                const double expectBefore = 440.0 * std::pow(2.0, c.fromSemitones / 12.0);
                const double expectAfter = 440.0 * std::pow(2.0, c.toSemitones / 12.0);
                std::printf("%.2f/%+.0f -> %.2f/%+.0f: takeover after %lld frames, %.2f Hz before, %.2f Hz after\n",
                            c.fromTempo, c.fromSemitones, c.toTempo, c.toSemitones, static_cast<long long>(at), before, after);
                EXPECT_LT(std::fabs(1200.0 * std::log2(before / expectBefore)), 1.0);
                EXPECT_LT(std::fabs(1200.0 * std::log2(after / expectAfter)), 1.0);
            } else {
                const double expected =
                    outputFrameOfSong(t, entries, static_cast<double>(click) / kRate) - static_cast<double>(start);
                const double got = burstCentre(left);
                std::printf("%.2f/%+.0f -> %.2f/%+.0f: click at %+.0f frames from the clock\n", c.fromTempo, c.fromSemitones,
                            c.toTempo, c.toSemitones, got - expected);
                ASSERT_GT(expected, static_cast<double>(at)) << "the click should come after the takeover";
                // Within 4 ms: where the click falls in the stretcher's analysis
                // grid moves it by about 3 ms either way, and that depends on
                // where the takeover came (a busy worker delays it to a later
                // boundary); audio still in flight at the old rate put it
                // about 17 ms off for 0.8 -> 1.25 (measured above).
                EXPECT_NEAR(got, expected, clickTolerance(c.toTempo, c.toSemitones, 4.0));
            }
            EXPECT_EQ(engine->mixer().underrunFrames(), 0);
            EXPECT_EQ(engine->mixer().primer().primedHere(), 0);
            engine->stop();
        }
    }
}

}  // namespace
