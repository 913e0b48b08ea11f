// Takes that keep their pitch at any playback tempo: a take of steady sung
// notes recorded at tempo 0.85, played at 1.0, 0.8 and 1.25 with the pitch
// kept (each note's pitch and onset measured) and without (the resampled take,
// sample for sample); switching while playing; the render thread allocating
// nothing while the worker stretches.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <memory>
#include <vector>

#include "support/alloc_counter.h"
#include "voice_fixture.h"

using namespace qxvoice;

namespace {

constexpr double kSungTempo = 0.85;

struct Note {
    double song;     // song seconds at which it is sung
    double length;   // song seconds
    double hz;
};

const std::vector<Note> kNotes = {{0.50, 0.45, 220.00}, {1.20, 0.45, 246.94}, {1.90, 0.45, 293.66},
                                  {2.60, 0.45, 329.63}, {3.30, 0.45, 261.63}, {4.00, 0.45, 196.00}};

// One sung-like note: harmonics under an "ah"-like spectral envelope, a 2 ms
// attack and a 15 ms release.
void addNote(std::vector<float>& x, size_t from, size_t frames, double hz) {
    for (size_t i = 0; i < frames && from + i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double attack = std::min(1.0, t / 0.002);
        const double release = std::min(1.0, (static_cast<double>(frames - i) / kRate) / 0.015);
        double v = 0.0;
        for (int h = 1; h <= 10; ++h) {
            const double f = hz * h;
            const double formant = std::exp(-std::pow((f - 750.0) / 450.0, 2)) + 0.5 * std::exp(-std::pow((f - 1150.0) / 300.0, 2));
            v += (0.35 / h + 0.6 * formant) * std::sin(2.0 * M_PI * f * t + 0.7 * h);
        }
        x[from + i] += static_cast<float>(0.12 * attack * release * v);
    }
}

// The take as sung at kSungTempo: song time s is take time s / kSungTempo.
std::vector<float> sungTake() {
    std::vector<float> x(static_cast<size_t>(5.0 / kSungTempo * kRate), 0.0f);
    for (const Note& n : kNotes)
        addNote(x, static_cast<size_t>(std::llround(n.song / kSungTempo * kRate)),
                static_cast<size_t>(n.length / kSungTempo * kRate), n.hz);
    return x;
}

// Frequency of the strongest component near `hz` in x[from, to): a Hann-windowed
// DFT searched finely around it.
double measureHz(const std::vector<float>& x, size_t from, size_t to, double hz) {
    const size_t n = to - from;
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = x[from + i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / (n - 1)));
    auto power = [&](double f) {
        // The DFT at f by a rotating phasor.
        const double c = std::cos(2.0 * M_PI * f / kRate), sn = std::sin(2.0 * M_PI * f / kRate);
        double pr = 1.0, pi = 0.0, re = 0.0, im = 0.0;
        for (size_t i = 0; i < n; ++i) {
            re += w[i] * pr;
            im -= w[i] * pi;
            const double t = pr * c - pi * sn;
            pi = pr * sn + pi * c;
            pr = t;
        }
        return re * re + im * im;
    };
    // Coarse steps of a third of the window's resolution, then golden-section refinement.
    const double step = kRate / (3.0 * static_cast<double>(n));
    double best = hz * 0.85, bestPower = -1.0;
    for (double f = hz * 0.85; f <= hz * 1.18; f += step) {
        const double p = power(f);
        if (p > bestPower) bestPower = p, best = f;
    }
    double lo = best - step, hi = best + step;
    for (int i = 0; i < 30; ++i) {
        const double a = hi - (hi - lo) * 0.618, b = lo + (hi - lo) * 0.618;
        if (power(a) > power(b)) hi = b;
        else lo = a;
    }
    return 0.5 * (lo + hi);
}

double cents(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

// Where the power over one period, centred, first reaches half its level in
// the note's middle: the onset of a note that starts as a step.
double onsetFrame(const std::vector<float>& x, size_t searchFrom, size_t middle, double hz) {
    const auto period = static_cast<size_t>(std::llround(kRate / hz));
    auto power = [&](size_t centre) {
        double sum = 0.0;
        for (size_t i = centre - period / 2; i < centre - period / 2 + period; ++i) sum += double(x[i]) * x[i];
        return sum / period;
    };
    double level = 0.0;
    for (size_t c = middle; c < middle + 4 * period; ++c) level = std::max(level, power(c));
    for (size_t c = std::max(searchFrom, period); c < middle; ++c) {
        const double p0 = power(c - 1), p1 = power(c);
        if (p1 >= 0.5 * level && p0 < 0.5 * level) return static_cast<double>(c - 1) + (0.5 * level - p0) / (p1 - p0);
    }
    return -1.0;
}

// The take played from song time 0 at `tempo` until song time 4.7.
void playTake(Session& s, const std::vector<float>& take, double tempo, bool keep) {
    s.setVoice(0, take, {0.0, 5.0, 0.0, kSungTempo});
    qx_set_voice_gain(s.h, 0, 1.0f);
    qx_set_voice_keep_pitch(s.h, keep ? 1 : 0);
    qx_set_tempo(s.h, tempo);
    s.playFrom(0.0);
    s.render(static_cast<long>(4.7 / tempo * kRate), 512);
}

TEST(VoiceKeepPitch, NotesKeepTheirSungPitchAndSongTimeAtEveryTempo) {
    const std::vector<float> take = sungTake();
    // The sung onsets, measured the same way on the take itself.
    std::vector<double> sungOnset;
    for (const Note& n : kNotes) {
        const double at = n.song / kSungTempo * kRate;
        const double o = onsetFrame(take, static_cast<size_t>(at) - 2400, static_cast<size_t>(at) + 4800, n.hz);
        ASSERT_GT(o, 0.0);
        sungOnset.push_back(o / kRate * kSungTempo);  // as song time
    }
    for (double tempo : {1.0, 0.8, 1.25}) {
        for (bool keep : {true, false}) {
            Session s;
            playTake(s, take, tempo, keep);
            const double heard = keep ? 1.0 : tempo / kSungTempo;  // the resampled take moves with the tempo
            double worstCents = 0.0, worstMs = 0.0;
            for (size_t k = 0; k < kNotes.size(); ++k) {
                const Note& n = kNotes[k];
                const double start = n.song / tempo * kRate, end = (n.song + n.length) / tempo * kRate;
                const double margin = 0.06 * kRate;
                const double hz = measureHz(s.left, static_cast<size_t>(start + margin), static_cast<size_t>(end - margin),
                                            n.hz * heard);
                worstCents = std::max(worstCents, std::fabs(cents(hz, n.hz * heard)));
                EXPECT_NEAR(cents(hz, n.hz * heard), 0.0, 5.0)
                    << "tempo " << tempo << (keep ? " kept" : " resampled") << ", note " << k << " at " << hz << " Hz";
                const double onset = onsetFrame(s.left, static_cast<size_t>(start) - 2400,
                                                static_cast<size_t>(start + margin), n.hz * heard);
                const double expected = sungOnset[k] / tempo * kRate;
                worstMs = std::max(worstMs, std::fabs(onset - expected) / kRate * 1000.0);
                EXPECT_NEAR((onset - expected) / kRate * 1000.0, 0.0, 5.0)
                    << "ms, tempo " << tempo << (keep ? " kept" : " resampled") << ", note " << k;
            }
            std::printf("tempo %.2f %s: worst pitch error %.4f cents, worst onset error %.2f ms\n", tempo,
                        keep ? "kept" : "resampled", worstCents, worstMs);
        }
    }
}

// The resampled take: song time s plays the take at (s - songStart) / tempo +
// takeStart, interpolated linearly.
TEST(VoiceKeepPitch, OffPlaysTheResampledTakeSampleForSampleAlsoAfterBeingOn) {
    const std::vector<float> take = sungTake();
    const double tempo = 0.8;
    Session never, was;
    playTake(never, take, tempo, false);
    ASSERT_EQ(never.left.size(), static_cast<size_t>(4.7 / tempo * kRate));
    for (size_t i = 0; i < never.left.size(); ++i) {
        const double p = ((tempo / kRate * static_cast<double>(i) + 0.0 - 0.0) / kSungTempo + 0.0) * kRate;
        const auto k = static_cast<size_t>(p);
        const auto frac = static_cast<float>(p - static_cast<double>(k));
        const float expected = take[k] + (take[k + 1] - take[k]) * frac;
        ASSERT_NEAR(never.left[i], expected, 1e-6) << "frame " << i;
        ASSERT_EQ(never.right[i], never.left[i]) << "frame " << i;
    }

    // On for a second, then off again: after the 10 ms crossfade back, the
    // same samples as never having been on.
    was.setVoice(0, take, {0.0, 5.0, 0.0, kSungTempo});
    qx_set_voice_gain(was.h, 0, 1.0f);
    qx_set_tempo(was.h, tempo);
    qx_set_voice_keep_pitch(was.h, 1);
    was.playFrom(0.0);
    was.render(94 * 512, 512);  // the same calls as the other session
    ASSERT_GT(was.engine().voices().keptChunks(), 0) << "the stretched take played";
    qx_set_voice_keep_pitch(was.h, 0);
    const size_t off = was.render(static_cast<long>(4.7 / tempo * kRate) - 94 * 512, 512);
    size_t differing = 0;
    for (size_t i = off; i < was.left.size(); ++i) differing += was.left[i] != never.left[i];
    EXPECT_GT(differing, 0u) << "the fade back took some frames";
    for (size_t i = off + 512; i < was.left.size(); ++i) ASSERT_EQ(was.left[i], never.left[i]) << "frame " << i;
}

// Largest second difference: what a click adds to a smooth signal.
float roughness(const std::vector<float>& x, size_t from, size_t to) {
    float worst = 0.0f;
    for (size_t i = from + 2; i < to; ++i) worst = std::max(worst, std::fabs(x[i] - 2.0f * x[i - 1] + x[i - 2]));
    return worst;
}

TEST(VoiceKeepPitch, SwitchingWhilePlayingLeavesNoClick) {
    // One long steady note, sung at 0.85 and played at 0.8: the kept and the
    // resampled take differ in pitch, so a hard switch would jump.
    std::vector<float> take(static_cast<size_t>(4.0 * kRate), 0.0f);
    addNote(take, 0, take.size(), 233.08);
    Session s;
    s.setVoice(0, take, {0.0, 4.0 * kSungTempo, 0.0, kSungTempo});
    qx_set_voice_gain(s.h, 0, 1.0f);
    qx_set_tempo(s.h, 0.8);
    s.playFrom(0.0);
    s.render(kRate / 2, 480);
    std::vector<size_t> switches;
    for (int i = 0; i < 4; ++i) {
        qx_set_voice_keep_pitch(s.h, i % 2 == 0 ? 1 : 0);
        switches.push_back(s.left.size());
        s.render(kRate / 2 + 173 * i, 480);
    }
    // The take's own level of roughness: steady stretches of both kinds.
    const float own = std::max(roughness(s.left, kRate / 10, kRate / 2),
                               roughness(s.left, switches[0] + kRate / 10, switches[1]));
    ASSERT_GT(own, 0.0f);
    for (size_t at : switches) {
        const float around = roughness(s.left, at - 480, at + 2 * 480);
        EXPECT_LE(around, own * 1.05f) << "switch at frame " << at;
    }
    // The switches were real: the kept part is at the sung pitch, the resampled one is not.
    EXPECT_NEAR(cents(measureHz(s.left, switches[0] + 4800, switches[1], 233.08), 233.08), 0.0, 5.0);
    EXPECT_NEAR(cents(measureHz(s.left, switches[1] + 4800, switches[2], 233.08 * 0.8 / kSungTempo),
                      233.08 * 0.8 / kSungTempo),
                0.0, 5.0);
}

TEST(VoiceKeepPitch, RenderThreadAllocatesNothingWhileTakesAreStretched) {
    ASSERT_TRUE(qxtest::allocationHooksAvailable());
    auto engine = std::make_unique<quavora::Engine>(kRate);
    quavora::Engine& e = *engine;
    const std::vector<float> sung = sungTake();
    const std::vector<float> take(sung.begin(), sung.begin() + 3 * kRate);
    for (int i = 0; i < 4; ++i) {
        e.setVoice(i, take, i == 3 ? 44100 : kRate, {{0.0, 1.5, 0.0, kSungTempo}, {1.0 + 0.1 * i, 3.0, 1.0, 1.0}});
        e.voices().setGain(i, 0.1f);
        e.voices().setPresence(i, i % 2 == 0 ? 1.0f : 0.0f);
    }
    e.voices().setReverbSend(0.3f);
    std::vector<float> out(2 * 4096);
    auto render = [&](int frames, int times) {
        for (int i = 0; i < times; ++i) e.outputBuffer(out.data(), frames, quavora::HostClock::now());
    };
    // Renders at about the device's pace until the worker has stretched every take.
    auto renderUntilPrepared = [&] {
        for (int i = 0; i < 5 || (i < 5000 && !e.voices().allPrepared()); ++i) {
            render(480, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        render(480, 10);
    };
    // The tracks' stretcher stays in use (transposed), so that its own
    // restarts, which this engine without its stretch worker does in the
    // render call, stay out of the count.
    e.play();
    e.transport().setSemitones(2.0);
    e.transport().setTempo(0.8);
    render(480, 10);
    e.voices().setKeepPitch(true);
    int64_t allocations = 0, frees = 0;
    const int64_t keptBefore = e.voices().keptChunks();
    {
        qxtest::AllocationScope scope;
        // Resampled until stretched, then prepared audio; tempo changes send
        // the worker off again while the render thread goes on.
        for (double tempo : {0.8, 1.25, 0.8}) {
            e.transport().setTempo(tempo);
            renderUntilPrepared();
        }
        e.voices().setKeepPitch(false);
        render(480, 20);
        e.voices().setKeepPitch(true);
        render(4096, 3);
        // Back to normal tempo and pitch (no stretcher), then a jump back to
        // audio that the worker stretches last.
        e.transport().setSemitones(0.0);
        e.transport().setTempo(1.0);
        renderUntilPrepared();
        e.transport().seek(0.3);
        renderUntilPrepared();
        allocations = scope.allocations();
        frees = scope.frees();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    EXPECT_GT(e.voices().keptChunks(), keptBefore) << "stretched audio was played while counting";
}

}  // namespace
