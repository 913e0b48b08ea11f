// The road of a sung note, end to end on a real device path: the engine plays
// a backing track of sung-like tones through a PulseAudio null sink whose
// monitor is the microphone, while the song plays, pauses, seeks and changes
// tempo and a take records. The pitch readings must name the note the song
// holds at their song seconds, and the take's segments must map every part of
// the take onto the song position whose note it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/qx.h"
#include "support/pulse_server.h"
#include "support/test_util.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr double kNoteEvery = 0.5;  // a note starts every half second of song time ...
constexpr double kNoteLength = 0.4;  // ... and sounds for 0.4 s
constexpr int kPattern[] = {57, 64, 60, 67, 71, 62, 74, 65, 69, 59};

// The note the song holds at song second s, or -1 between notes.
int noteAt(double s) {
    if (s < 0) return -1;
    const int i = static_cast<int>(s / kNoteEvery);
    if (s - i * kNoteEvery >= kNoteLength) return -1;
    return kPattern[i % 10];
}
// True when s lies at least `margin` inside a note.
bool inside(double s, double margin) {
    if (s < 0) return false;
    const double t = s - std::floor(s / kNoteEvery) * kNoteEvery;
    return t >= margin && t <= kNoteLength - margin;
}

// A harmonic tone with vibrato (5.5 Hz, +-15 cents) for every note: the
// fundamental and four harmonics falling off like a voice, 10 ms fades.
std::vector<int16_t> songSamples(double seconds) {
    const int64_t frames = static_cast<int64_t>(seconds * kRate);
    std::vector<int16_t> out(static_cast<size_t>(frames), 0);
    double phase = 0.0;
    for (int64_t i = 0; i < frames; ++i) {
        const double s = static_cast<double>(i) / kRate;
        const int note = noteAt(s);
        if (note < 0) {
            phase = 0.0;
            continue;
        }
        const double inNote = s - std::floor(s / kNoteEvery) * kNoteEvery;
        const double f0 = 440.0 * std::pow(2.0, (note - 69 + 0.15 * std::sin(2 * M_PI * 5.5 * inNote)) / 12.0);
        phase += 2.0 * M_PI * f0 / kRate;
        const double fade = std::min({1.0, inNote / 0.01, (kNoteLength - inNote) / 0.01});
        const double v = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.3 * std::sin(3 * phase) +
                         0.15 * std::sin(4 * phase) + 0.08 * std::sin(5 * phase);
        out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(v * fade * 0.18 * 32767.0));
    }
    return out;
}

bool writeCache(const std::string& path, const std::vector<int16_t>& mono) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const uint32_t head[3] = {kRate, 1, static_cast<uint32_t>(mono.size())};
    std::fwrite("QPCM", 1, 4, f);
    std::fwrite(head, 4, 3, f);
    std::fwrite(mono.data(), 2, mono.size(), f);
    return std::fclose(f) == 0;
}

struct Reading {
    double song;
    double midi;
    int phase;
    bool settled;  // polled well after the last transport change
};

// The song-time shift (seconds) that best lines the readings of one phase up
// with the notes: the middle of the run of shifts with the most matches.
// Readings come every 40 ms at many phases of the notes, so the estimate is
// much finer than the reading period.
double bestShift(const std::vector<Reading>& readings, int phase, int* matchedOut = nullptr) {
    int best = -1, runStart = 0, runEnd = 0;
    for (int k = -300; k <= 300; ++k) {
        const double shift = k * 0.002;
        int score = 0;
        for (const Reading& r : readings) {
            if (r.phase != phase || !r.settled) continue;
            const int note = noteAt(r.song + shift);
            if (note >= 0) score += std::lround(r.midi) == note ? 1 : -1;
        }
        if (score > best) best = score, runStart = runEnd = k;
        else if (score == best && runEnd == k - 1) runEnd = k;
    }
    if (matchedOut != nullptr) *matchedOut = best;
    return (runStart + runEnd) / 2.0 * 0.002;
}

TEST(Road, ReadingsAndTakeFollowTheSongThroughPauseSeekTempoAndLatencyOffset) {
    qxtest::PulseServer pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    qxtest::ScopedEnv realDevices("QUAVORA_NULL_AUDIO", nullptr);
    qxtest::TempDir dir("road");
    const std::string track = dir.file("song.qpcm");
    ASSERT_TRUE(writeCache(track, songSamples(30.0)));

    qx_handle h = qx_create(kRate);
    ASSERT_EQ(qx_set_track(h, 0, track.c_str()), 1);
    qx_set_track_gain(h, 0, 1.0f);
    ASSERT_EQ(qx_start(h), 1);
    ASSERT_EQ(qx_mic_start(h), 1);
    std::printf("output latency %.1f ms, input latency %.1f ms\n", qx_output_latency(h), qx_input_latency(h));

    std::vector<Reading> readings;
    int phase = 0;
    auto lastChange = std::chrono::steady_clock::now();
    std::vector<double> buffer(5 * 64);
    // Polls readings for `seconds` of wall time, tagging them with the phase.
    auto run = [&](double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            const bool settled = std::chrono::steady_clock::now() - lastChange > 400ms;
            const int n = qx_poll_pitch(h, buffer.data(), 64);
            for (int i = 0; i < n; ++i) {
                const double* r = &buffer[5 * static_cast<size_t>(i)];
                if (r[1] == 1.0 && !std::isnan(r[2])) readings.push_back({r[0], r[2], phase, settled});
            }
        }
    };
    auto change = [&](int newPhase) {
        phase = newPhase;
        lastChange = std::chrono::steady_clock::now();
    };

    // Phase 0: play from the start, recording.
    qx_seek(h, 0.0);
    qx_play(h);
    qx_record_start(h);
    change(0);
    run(3.0);
    // A pause of 1.5 s, then on from where it was heard to stop (phase 1).
    qx_pause(h);
    run(0.3);
    const double pausedAt = qx_position(h);
    run(1.2);
    qx_play(h);
    change(1);
    run(2.0);
    // Phase 2: seek to 10 s.
    qx_seek(h, 10.0);
    change(2);
    run(3.0);
    // Phase 3: tempo 1.25.
    qx_set_tempo(h, 1.25);
    change(3);
    run(3.0);
    // Phase 4: a latency offset of 300 ms (large against the path's jitter).
    qx_set_latency_offset(h, 300.0);
    change(4);
    run(3.0);
    {
        qxtest::ScopedEnv stats("QUAVORA_AUDIO_STATS", "1");
        qx_record_stop(h);
    }
    qx_mic_stop(h);
    qx_stop(h);

    // Readings: after removing each phase's constant shift, they name the note
    // the song holds at their song seconds.
    double shift[5];
    for (int p = 0; p < 5; ++p) {
        int matched = 0;
        shift[p] = bestShift(readings, p, &matched);
        int inNotes = 0, right = 0;
        for (const Reading& r : readings) {
            if (r.phase != p || !r.settled || !inside(r.song + shift[p], 0.05)) continue;
            ++inNotes;
            right += std::lround(r.midi) == noteAt(r.song + shift[p]);
        }
        std::printf("phase %d: %d voiced readings inside notes, %d with the right note; song-time shift %+.1f ms\n", p,
                    inNotes, right, shift[p] * 1000.0);
        EXPECT_GE(inNotes, 12) << "phase " << p;
        EXPECT_GE(right, inNotes * 9 / 10) << "phase " << p;
        const double offsetPart = p == 4 ? 0.3 * 1.25 : 0.0;
        EXPECT_LT(std::fabs(shift[p] - offsetPart), 0.15) << "phase " << p << ": readings are placed within 150 ms";
    }
    // The latency offset labels readings 0.3 s x tempo earlier in the song.
    // The two phases are measured over different stretches of a live device
    // path whose timing wanders by tens of milliseconds.
    EXPECT_NEAR(shift[4] - shift[3], 0.3 * 1.25, 0.08);

    // The take: its segments follow the transport.
    const long long segmentCount = qx_take_segment_count(h);
    std::vector<double> seg(4 * static_cast<size_t>(std::max(segmentCount, 0LL)));
    ASSERT_EQ(qx_take_segments(h, seg.data(), static_cast<int>(segmentCount)), segmentCount);
    std::vector<float> take(static_cast<size_t>(qx_take_sample_count(h)));
    ASSERT_EQ(qx_take_samples(h, take.data(), static_cast<int>(take.size())), static_cast<int>(take.size()));
    std::printf("pause heard at song %.3f s; take %.2f s in %lld segments:\n", pausedAt, take.size() / static_cast<double>(kRate), segmentCount);
    for (long long i = 0; i < segmentCount; ++i) {
        std::printf("  take %.3f s -> song %.3f s, tempo %.2f, semitones %.1f\n", seg[4 * i], seg[4 * i + 1],
                    seg[4 * i + 2], seg[4 * i + 3]);
    }
    ASSERT_GE(segmentCount, 5);
    EXPECT_NEAR(take.size() / static_cast<double>(kRate), 14.0, 0.3) << "pauses leave no silence in the take";
    auto findSegment = [&](auto pred) -> long long {
        for (long long i = 0; i < segmentCount; ++i) {
            if (pred(&seg[4 * i])) return i;
        }
        return -1;
    };
    EXPECT_NEAR(seg[1], 0.0, 0.15) << "the take starts at the start of the song";
    // Tolerances below are what the live device path holds to: its stamps
    // jitter by tens of milliseconds (see the printed segments).
    const long long resumed = findSegment([&](const double* s) {
        return s[0] > 2.9 && s[0] < 3.5 && std::fabs(s[1] - pausedAt) < 0.2;
    });
    EXPECT_GE(resumed, 1) << "a segment starts where playing resumed, at the song position of the pause";
    const long long sought = findSegment([](const double* s) { return std::fabs(s[1] - 10.0) < 0.15; });
    ASSERT_GE(sought, 1) << "a segment starts at the seek target";
    EXPECT_NEAR(seg[4 * sought], 5.0, 0.3);
    const long long faster = findSegment([](const double* s) { return s[2] == 1.25; });
    ASSERT_GE(faster, 1) << "a segment starts at the tempo change";
    EXPECT_NEAR(seg[4 * faster + 1], 13.0, 0.3);
    EXPECT_NEAR(seg[4 * faster], 8.0, 0.3);
    // The latency offset: a segment whose song position jumps back by 0.375 s
    // from where the one before it had reached.
    const long long offsetSegment = findSegment([&](const double* s) {
        if (s == &seg[0] || s[2] != 1.25 || s[0] < 10.5 || s[0] > 11.7) return false;
        const double* prev = s - 4;
        const double reached = prev[1] + (s[0] - prev[0]) * prev[2];
        return std::fabs(reached - s[1] - 0.375) < 0.08;
    });
    EXPECT_GE(offsetSegment, 1) << "the latency offset moves song seconds 0.3 s x tempo earlier";

    // Every part of the take holds the note of the song position its segment
    // gives it (after the same constant shifts as the readings).
    std::vector<float> midi(take.size() / 480 + 1);
    const int values = qx_analyze_pitch(take.data(), static_cast<int>(take.size()), kRate, midi.data(),
                                        static_cast<int>(midi.size()), 0.01, 0.9f, -45.0f);
    int checked = 0, right = 0;
    for (int i = 0; i < values; ++i) {
        if (std::isnan(midi[static_cast<size_t>(i)])) continue;
        const double t = i * 0.01 + 2048.0 / kRate;  // window centre in the take
        long long k = segmentCount - 1;
        while (k > 0 && seg[4 * k] > t) --k;
        const double song = seg[4 * k + 1] + (t - seg[4 * k]) * seg[4 * k + 2];
        const int p = seg[4 * k + 2] == 1.25 ? (k >= offsetSegment && offsetSegment >= 0 ? 4 : 3) : (song >= 9.9 ? 2 : 0);
        if (!inside(song + shift[p], 0.06)) continue;
        ++checked;
        right += std::lround(midi[static_cast<size_t>(i)]) == noteAt(song + shift[p]);
    }
    std::printf("take: %d voiced windows inside notes, %d hold the note their segment maps them to\n", checked, right);
    EXPECT_GE(checked, 400);
    EXPECT_GE(right, checked * 9 / 10);
    qx_destroy(h);
}

}  // namespace
