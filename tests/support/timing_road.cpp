#include "support/timing_road.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace qxtest {
namespace {

constexpr double kLow = 55.0;        // MIDI note at the glide's bottom
constexpr double kSpan = 12.0;       // semitones up and down
constexpr double kHalf = 2.0;        // seconds per half (up or down)
constexpr double kSlope = kSpan / kHalf;
constexpr double kTurnMargin = 0.3;  // song seconds around the turns that are not used

// MIDI pitch of the glide at song second s.
double glideAt(double s) {
    const double u = std::fmod(s, 2 * kHalf);
    return u < kHalf ? kLow + kSlope * u : kLow + kSpan - kSlope * (u - kHalf);
}

// +1 on the rising half, -1 on the falling half, 0 near a turn.
int glideSide(double s) {
    const double u = std::fmod(s, 2 * kHalf);
    if (s < 0 || u < kTurnMargin || std::fabs(u - kHalf) < kTurnMargin || u > 2 * kHalf - kTurnMargin) return 0;
    return u < kHalf ? 1 : -1;
}

// Song-time error (seconds) of a pitch `midi` labelled with song second s.
double errorAt(double s, double midi) { return -(midi - glideAt(s)) / (kSlope * glideSide(s)); }

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The errors of one side and the other, averaged: what the detector adds to a
// rising glide it takes from a falling one.
struct Sides {
    std::vector<double> up, down;
    void add(double s, double midi) {
        const int side = glideSide(s);
        if (side == 0) return;
        const double e = errorAt(s, midi);
        if (std::fabs(e) > 0.25) return;  // a wrong octave or a stray reading, not timing
        (side > 0 ? up : down).push_back(e);
    }
    size_t count() const { return up.size() + down.size(); }
    double error() const {
        if (up.empty() || down.empty()) return NAN;
        return 0.5 * (median(up) + median(down));
    }
    double worst() const {
        // The single readings against the detector-free average.
        const double bias = 0.5 * (median(up) - median(down));
        double w = 0.0;
        for (double e : up) w = std::max(w, std::fabs(e - bias));
        for (double e : down) w = std::max(w, std::fabs(e + bias));
        return w;
    }
};

}  // namespace

bool writeGlideSong(const std::string& path, double seconds, int rate) {
    const int64_t frames = static_cast<int64_t>(seconds * rate);
    std::vector<int16_t> mono(static_cast<size_t>(frames));
    double phase = 0.0;
    for (int64_t i = 0; i < frames; ++i) {
        const double f0 = 440.0 * std::pow(2.0, (glideAt(static_cast<double>(i) / rate) - 69.0) / 12.0);
        phase += 2.0 * M_PI * f0 / rate;
        if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
        const double v = std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.3 * std::sin(3 * phase) +
                         0.15 * std::sin(4 * phase);
        mono[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(v * 0.18 * 32767.0));
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const uint32_t head[3] = {static_cast<uint32_t>(rate), 1, static_cast<uint32_t>(frames)};
    std::fwrite("QPCM", 1, 4, f);
    std::fwrite(head, 4, 3, f);
    std::fwrite(mono.data(), 2, mono.size(), f);
    return std::fclose(f) == 0;
}

TimingRoadResult runTimingRoad(const std::string& track, const TimingRoadOptions& options) {
    using Clock = std::chrono::steady_clock;
    TimingRoadResult result;
    const int rate = options.sampleRate;
    qx_handle h = qx_create(rate);
    if (qx_set_track(h, 0, track.c_str()) != 1 || qx_start(h) != 1 || qx_mic_start(h) != 1) {
        result.error = "the engine, its track or its devices did not start";
        qx_destroy(h);
        return result;
    }
    qx_set_track_gain(h, 0, 1.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (options.calibrate) {
        const auto started = Clock::now();
        result.calibrationCode = qx_calibrate_latency(h, &result.roundTripMs, &result.offsetMs, &result.confidence);
        result.calibrationMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (result.calibrationCode == 0) qx_set_latency_offset(h, result.offsetMs);
    }

    struct Reading {
        double song, midi;
        int stage;
    };
    std::vector<Reading> readings;
    std::vector<double> buffer(5 * 64);
    int stage = -1;
    auto lastChange = Clock::now();
    auto poll = [&](double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const bool settled = Clock::now() - lastChange > std::chrono::milliseconds(400);
            const int n = qx_poll_pitch(h, buffer.data(), 64);
            for (int i = 0; i < n; ++i) {
                const double* r = &buffer[5 * static_cast<size_t>(i)];
                if (settled && stage >= 0 && r[1] == 1.0 && !std::isnan(r[2])) readings.push_back({r[0], r[2], stage});
            }
        }
    };
    auto begin = [&](const char* name, double tempo, double semitones) {
        StageTiming s;
        s.name = name;
        s.tempo = tempo;
        s.semitones = semitones;
        result.stages.push_back(s);
        stage = static_cast<int>(result.stages.size()) - 1;
        lastChange = Clock::now();
    };

    // A take started together with the song.
    qx_seek(h, 0.0);
    qx_record_start(h);
    qx_play(h);
    result.transportChanges = 1;
    begin("play", 1.0, 0.0);
    poll(options.phaseSeconds + 0.5);
    qx_pause(h);
    stage = -1;
    poll(1.0);
    qx_play(h);
    ++result.transportChanges;
    begin("after pause", 1.0, 0.0);
    poll(options.phaseSeconds);
    qx_seek(h, 21.0);
    ++result.transportChanges;
    begin("after seek", 1.0, 0.0);
    poll(options.phaseSeconds);
    qx_set_tempo(h, 1.25);
    ++result.transportChanges;
    begin("tempo 1.25", 1.25, 0.0);
    poll(options.phaseSeconds);
    qx_set_semitones(h, 2.0);
    ++result.transportChanges;
    begin("transposed +2", 1.25, 2.0);
    poll(options.phaseSeconds);
    qx_record_stop(h);
    stage = -1;
    result.outputLatencyMs = qx_output_latency(h);
    result.inputLatencyMs = qx_input_latency(h);
    qx_mic_stop(h);
    qx_stop(h);

    for (size_t k = 0; k < result.stages.size(); ++k) {
        Sides sides;
        for (const Reading& r : readings) {
            if (r.stage == static_cast<int>(k)) sides.add(r.song, r.midi - result.stages[k].semitones);
        }
        StageTiming& s = result.stages[k];
        s.readings = static_cast<int>(sides.count());
        s.medianErrorMs = sides.error() * 1000.0;
        s.worstErrorMs = sides.worst() * 1000.0;
    }

    const long long segmentCount = qx_take_segment_count(h);
    std::vector<double> seg(4 * static_cast<size_t>(std::max(segmentCount, 0LL)));
    qx_take_segments(h, seg.data(), static_cast<int>(segmentCount));
    std::vector<float> take(static_cast<size_t>(std::max(qx_take_sample_count(h), 0LL)));
    qx_take_samples(h, take.data(), static_cast<int>(take.size()));
    result.takeSeconds = static_cast<double>(take.size()) / rate;
    qx_destroy(h);

    const int window = rate >= 32000 ? 4096 : 2048;
    std::vector<float> midi(take.size() / 480 + 1);
    const int values = take.size() > static_cast<size_t>(window)
                           ? qx_analyze_pitch(take.data(), static_cast<int>(take.size()), rate, midi.data(),
                                              static_cast<int>(midi.size()), 0.01, 0.9f, -45.0f)
                           : 0;
    for (long long k = 0; k < segmentCount; ++k) {
        SegmentTiming st{seg[4 * k], seg[4 * k + 1], seg[4 * k + 2], seg[4 * k + 3]};
        const double from = st.takeSeconds;
        const double to = k + 1 < segmentCount ? seg[4 * (k + 1)] : result.takeSeconds;
        Sides sides;
        for (int i = 0; i < values; ++i) {
            if (std::isnan(midi[static_cast<size_t>(i)])) continue;
            const double t = i * 0.01 + 0.5 * window / rate;  // window centre in the take
            // Whole windows inside the segment, clear of the change's own transition.
            if (t - 0.5 * window / rate < from + 0.3 || t + 0.5 * window / rate > to) continue;
            sides.add(st.songSeconds + (t - from) * st.tempo, midi[static_cast<size_t>(i)] - st.semitones);
        }
        st.windows = static_cast<int>(sides.count());
        st.medianErrorMs = sides.error() * 1000.0;
        result.segments.push_back(st);
    }
    result.ok = true;
    return result;
}

}  // namespace qxtest
