#include "support/timing_road.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "support/wakeup_watch.h"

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
    std::vector<double> upAt, downAt;  // the song second each error was measured at
    int dropped = 0;  // a wrong octave, a stray reading, or a timing fault beyond measure: counted, never hidden
    void add(double s, double midi) {
        const int side = glideSide(s);
        if (side == 0) return;
        const double e = errorAt(s, midi);
        if (std::fabs(e) > 0.25) {
            ++dropped;
            return;
        }
        (side > 0 ? up : down).push_back(e);
        (side > 0 ? upAt : downAt).push_back(s);
    }
    size_t count() const { return up.size() + down.size(); }
    double error() const {
        if (up.empty() || down.empty()) return NAN;
        return 0.5 * (median(up) + median(down));
    }
    // The largest error of a single reading against the detector-free
    // average, and the song second it was measured at.
    double worst(double* at = nullptr) const {
        const double bias = 0.5 * (median(up) - median(down));
        double w = 0.0;
        for (size_t i = 0; i < up.size(); ++i) {
            if (std::fabs(up[i] - bias) <= w) continue;
            w = std::fabs(up[i] - bias);
            if (at != nullptr) *at = upAt[i];
        }
        for (size_t i = 0; i < down.size(); ++i) {
            if (std::fabs(down[i] + bias) <= w) continue;
            w = std::fabs(down[i] + bias);
            if (at != nullptr) *at = downAt[i];
        }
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

GlideTiming glideTiming(const std::vector<double>& song, const std::vector<double>& midi) {
    Sides sides;
    for (size_t i = 0; i < song.size() && i < midi.size(); ++i) {
        if (!std::isnan(midi[i])) sides.add(song[i], midi[i]);
    }
    GlideTiming g;
    g.readings = static_cast<int>(sides.count());
    g.dropped = sides.dropped;
    g.medianErrorMs = sides.error() * 1000.0;
    g.worstErrorMs = sides.worst() * 1000.0;
    return g;
}

namespace {

using Clock = std::chrono::steady_clock;

// One engine on the loopback: the song in slot 0, output and microphone on,
// readings polled and labelled by stage, and the take measured at the end.
class Road {
public:
    explicit Road(const std::string& track, int rate) : rate_(rate) {
        h = qx_create(rate);
        if (qx_set_track(h, 0, track.c_str()) != 1 || qx_start(h) != 1 || qx_mic_start(h) != 1) {
            error = "the engine, its track or its devices did not start";
            return;
        }
        qx_set_track_gain(h, 0, 1.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ok = true;
    }
    ~Road() { qx_destroy(h); }
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // Polls readings for `seconds`; those of a stage count once it settled
    // (400 ms after its change).
    void poll(double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            take();
            positions_.push_back({Clock::now(), qx_position(h)});
        }
    }
    // The song position last polled before `at` (where a stall of the machine
    // came, give or take a poll).
    double positionAt(Clock::time_point at) const {
        double song = positions_.empty() ? 0.0 : positions_.front().second;
        for (const auto& [when, position] : positions_) {
            if (when > at) break;
            song = position;
        }
        return song;
    }
    void begin(const char* name, double tempo, double semitones) {
        take();
        StageTiming s;
        s.name = name;
        s.tempo = tempo;
        s.semitones = semitones;
        stages.push_back(s);
        stage_ = static_cast<int>(stages.size()) - 1;
        lastChange_ = Clock::now();
    }
    void idle() {
        take();
        stage_ = -1;
    }
    // The track's level stops moving now (it moved since the last call, or
    // since the start): take windows of the song heard meanwhile are left out,
    // as readings are until their stage settled, because a level moving under
    // the detector's window shifts where it places the glide by itself.
    void levelSteady(double tempo) {
        const double heardUntil = qx_position(h) + (qx_output_latency(h) * 1e-3 + 0.05) * tempo;
        levelMoved_.push_back({levelMovingFrom_, heardUntil});
    }
    void levelMoving() { levelMovingFrom_ = qx_position(h); }
    // Milliseconds from now until the position leaves where it stands (at
    // most `limit` seconds): how long the song is held after a request.
    double holdMs(double limit = 1.5) {
        const auto start = Clock::now();
        const double from = qx_position(h);
        while (Clock::now() - start < std::chrono::duration<double>(limit)) {
            if (std::fabs(qx_position(h) - from) > 1e-4) break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    // Stops recording and the devices; measures the stages and the take.
    void finish(double& takeSeconds, std::vector<SegmentTiming>& segments, const TimingRoadOptions& options) {
        idle();
        qx_record_stop(h);
        outputLatencyMs = qx_output_latency(h);
        inputLatencyMs = qx_input_latency(h);
        double stats[6] = {};
        if (qx_audio_stats(h, stats, 6) >= 2) {
            dropouts = static_cast<int>(stats[0]);
            lateCalls = static_cast<int>(stats[1]);
        }
        qx_mic_stop(h);
        qx_stop(h);
        const long long segmentCount = qx_take_segment_count(h);
        std::vector<double> seg(4 * static_cast<size_t>(std::max(segmentCount, 0LL)));
        qx_take_segments(h, seg.data(), static_cast<int>(segmentCount));
        std::vector<float> take(static_cast<size_t>(std::max(qx_take_sample_count(h), 0LL)));
        qx_take_samples(h, take.data(), static_cast<int>(take.size()));
        // Where the recorder cut or repeated a few ms to stay on the song: a
        // window across one reads the pitch of two moments at once.
        const std::vector<double> splices = options.takeSplices ? options.takeSplices(h) : std::vector<double>();
        takeSeconds = static_cast<double>(take.size()) / rate_;
        // Where the server played nothing for a moment (an underrun): runs of
        // 1 to 300 ms of digital silence in the take (a 100 ms stall can leave
        // more than 100 ms when the writes that come too late are dropped;
        // pauses of the flows and the song's end are longer), from first to
        // last silent second. A window
        // that holds any of one reads a glide with a gap.
        std::vector<std::pair<double, double>> holes;
        for (size_t i = 0; i < take.size();) {
            if (std::fabs(take[i]) > 1e-5f) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < take.size() && std::fabs(take[j]) <= 1e-5f) ++j;
            if (i > 0 && j < take.size() && j - i >= static_cast<size_t>(rate_ / 1000) &&
                j - i < static_cast<size_t>(3 * rate_ / 10)) {
                holes.push_back({static_cast<double>(i) / rate_, static_cast<double>(j) / rate_});
            }
            i = j;
        }

        const int window = rate_ >= 32000 ? 4096 : 2048;
        std::vector<float> midi(take.size() / 480 + 1);
        const int values = take.size() > static_cast<size_t>(window)
                               ? qx_analyze_pitch(take.data(), static_cast<int>(take.size()), rate_, midi.data(),
                                                  static_cast<int>(midi.size()), 0.01, 0.9f, -45.0f)
                               : 0;
        for (long long k = 0; k < segmentCount; ++k) {
            SegmentTiming st{seg[4 * k], seg[4 * k + 1], seg[4 * k + 2], seg[4 * k + 3]};
            const double from = st.takeSeconds;
            const double to = k + 1 < segmentCount ? seg[4 * (k + 1)] : takeSeconds;
            Sides sides, clear;
            for (const double at : splices) st.splices += at >= from && at < to ? 1 : 0;
            for (const auto& [start, end] : holes) st.holes += start >= from && start < to ? 1 : 0;
            for (int i = 0; i < values; ++i) {
                if (std::isnan(midi[static_cast<size_t>(i)])) continue;
                const double t = i * 0.01 + 0.5 * window / rate_;  // window centre in the take
                // Whole windows inside the segment, clear of the change's own transition.
                if (t - 0.5 * window / rate_ < from + 0.3 || t + 0.5 * window / rate_ > to) continue;
                const double song = st.songSeconds + (t - from) * st.tempo;
                const double halfSong = 0.5 * window / rate_ * st.tempo;
                if (std::any_of(levelMoved_.begin(), levelMoved_.end(), [&](const std::pair<double, double>& moved) {
                        return song + halfSong > moved.first && song - halfSong < moved.second;
                    })) {
                    continue;
                }
                sides.add(song, midi[static_cast<size_t>(i)] - st.semitones);
                const double half = 0.5 * window / rate_;
                const auto across = [&](double at) { return std::fabs(at - t) < half; };
                const auto holds = [&](const std::pair<double, double>& hole) {
                    return hole.first < t + half && hole.second > t - half;
                };
                const bool cut = std::any_of(splices.begin(), splices.end(), across) ||
                                 std::any_of(holes.begin(), holes.end(), holds);
                if (!cut) clear.add(song, midi[static_cast<size_t>(i)] - st.semitones);
            }
            st.worstClearMs = clear.worst() * 1000.0;
            st.windows = static_cast<int>(sides.count());
            st.dropped = sides.dropped;
            st.medianErrorMs = sides.error() * 1000.0;
            double worstSong = st.songSeconds;
            st.worstErrorMs = sides.worst(&worstSong) * 1000.0;
            st.worstAtTakeSeconds = from + (worstSong - st.songSeconds) / st.tempo;
            segments.push_back(st);
        }
        // The song seconds of the holes, through the segment each starts in,
        // for the readings: a reading's window that holds one reads a cut glide.
        std::vector<std::pair<double, double>> holeSongs;
        for (const auto& [start, end] : holes) {
            for (long long k = segmentCount - 1; k >= 0; --k) {
                if (start < seg[4 * k]) continue;
                const auto song = [&](double at) { return seg[4 * k + 1] + (at - seg[4 * k]) * seg[4 * k + 2]; };
                holeSongs.push_back({song(start), song(end)});
                break;
            }
        }
        for (size_t k = 0; k < stages.size(); ++k) {
            Sides sides, clear;
            int expected = 0;
            StageTiming& s = stages[k];
            for (const Reading& r : readings_) {
                if (r.stage != static_cast<int>(k) || glideSide(r.song) == 0) continue;
                ++expected;
                if (!r.voiced) continue;
                sides.add(r.song, r.midi - s.semitones);
                const double halfSong = 0.5 * window / rate_ * s.tempo;
                const bool nearHole = std::any_of(holeSongs.begin(), holeSongs.end(), [&](const auto& hole) {
                    return hole.first < r.song + halfSong && hole.second > r.song - halfSong;
                });
                s.nearHoles += nearHole ? 1 : 0;
                if (!nearHole) clear.add(r.song, r.midi - s.semitones);
            }
            s.readings = static_cast<int>(sides.count());
            s.dropped = sides.dropped;
            s.expected = expected;
            s.medianErrorMs = sides.error() * 1000.0;
            s.worstErrorMs = sides.worst(&s.worstAtSongSeconds) * 1000.0;
            s.worstClearMs = clear.worst() * 1000.0;
        }
    }

    qx_handle h = 0;
    bool ok = false;
    std::string error;
    std::vector<StageTiming> stages;
    double outputLatencyMs = 0.0, inputLatencyMs = 0.0;
    int dropouts = 0, lateCalls = 0;  // the engine's counts since start

private:
    struct Reading {
        double song, midi;
        int stage;
        bool voiced;
    };
    void take() {
        const bool settled = Clock::now() - lastChange_ > std::chrono::milliseconds(400);
        for (;;) {
            const int n = qx_poll_pitch(h, buffer_.data(), 64);
            for (int i = 0; i < n; ++i) {
                const double* r = &buffer_[5 * static_cast<size_t>(i)];
                if (settled && stage_ >= 0 && r[1] == 1.0) readings_.push_back({r[0], r[2], stage_, !std::isnan(r[2])});
            }
            if (n < 64) return;
        }
    }
    const int rate_;
    std::vector<double> buffer_ = std::vector<double>(5 * 64);
    std::vector<Reading> readings_;
    std::vector<std::pair<Clock::time_point, double>> positions_;
    int stage_ = -1;
    Clock::time_point lastChange_ = Clock::now();
    // Song seconds heard while the track's level moved.
    std::vector<std::pair<double, double>> levelMoved_;
    double levelMovingFrom_ = -1e9;
};

}  // namespace

TimingRoadResult runTimingRoad(const std::string& track, const TimingRoadOptions& options) {
    TimingRoadResult result;
    Road road(track, options.sampleRate);
    if (!road.ok) {
        result.error = road.error;
        return result;
    }
    const qx_handle h = road.h;
    if (options.calibrate) {
        const auto started = Clock::now();
        result.calibrationCode = qx_calibrate_latency(h, &result.roundTripMs, &result.offsetMs, &result.confidence);
        result.calibrationMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        result.latenciesAtCalibrationMs = qx_output_latency(h) + qx_input_latency(h);
        if (result.calibrationCode == 0) qx_set_latency_offset(h, result.offsetMs);
    }

    // A take started together with the song.
    qx_seek(h, 0.0);
    qx_record_start(h);
    qx_play(h);
    result.transportChanges = 1;
    road.begin("play", 1.0, 0.0);
    road.poll(options.phaseSeconds + 0.5);
    qx_pause(h);
    road.idle();
    road.poll(1.0);
    qx_play(h);
    ++result.transportChanges;
    road.begin("after pause", 1.0, 0.0);
    road.poll(options.phaseSeconds);
    qx_seek(h, 21.0);
    ++result.transportChanges;
    road.begin("after seek", 1.0, 0.0);
    road.poll(options.phaseSeconds);
    qx_set_tempo(h, 1.25);
    ++result.transportChanges;
    road.begin("tempo 1.25", 1.25, 0.0);
    road.poll(options.phaseSeconds);
    qx_set_semitones(h, 2.0);
    ++result.transportChanges;
    road.begin("transposed +2", 1.25, 2.0);
    road.poll(options.phaseSeconds);
    road.finish(result.takeSeconds, result.segments, options);
    result.stages = road.stages;
    result.outputLatencyMs = road.outputLatencyMs;
    result.inputLatencyMs = road.inputLatencyMs;
    result.ok = true;
    return result;
}

const char* flowName(Flow flow) {
    switch (flow) {
        case Flow::kSetBeforePlay: return "set before play";
        case Flow::kChangeWhilePlaying: return "change while playing";
        case Flow::kSeekWhilePlaying: return "seek while playing";
        case Flow::kPauseResume: return "pause and resume";
        case Flow::kPlayAfterEnd: return "play after the end";
        case Flow::kGainRamp: return "gain ramp";
        case Flow::kUnderrun: return "underrun";
    }
    return "?";
}

namespace {

// Holds every thread of this process for `ms` milliseconds, as a stalled
// virtual machine or a swamped scheduler does: a helper process stops it and
// lets it go on.
void holdProcess(int ms) {
    const pid_t self = getpid();
    const pid_t helper = fork();
    if (helper == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        kill(self, SIGSTOP);
        const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
        nanosleep(&wait, nullptr);
        kill(self, SIGCONT);
        _exit(0);
    }
    if (helper > 0) waitpid(helper, nullptr, 0);
}

}  // namespace

FlowResult runFlow(const std::string& track, Flow flow, double tempo, double semitones, const TimingRoadOptions& options) {
    FlowResult result;
    result.flow = flow;
    result.tempo = tempo;
    result.semitones = semitones;
    Road road(track, options.sampleRate);
    if (!road.ok) {
        result.error = road.error;
        return result;
    }
    const qx_handle h = road.h;
    const double phase = options.phaseSeconds;
    WakeupWatch watch;
    // Gains that move every 2 ms, between 0.6 and 1, from before each start or
    // change until its stage has settled: through the priming and the
    // takeover. They hold while a stage's readings are taken and where the
    // take's windows are measured (levelSteady), because a level moving under
    // the detector's window moves where it places the glide by itself (up to
    // +-4 ms at this depth, with no engine involved).
    std::atomic<bool> ramping{flow == Flow::kGainRamp};
    std::atomic<bool> rampDone{false};
    std::thread ramp([&] {
        for (int i = 0; !rampDone.load(); ++i) {
            if (ramping.load()) qx_set_track_gain(h, 0, static_cast<float>(0.8 + 0.2 * std::sin(0.02 * i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto hold = [&] { result.holdMs = std::max(result.holdMs, road.holdMs()); };
    const auto stageSeconds = [&](double t) { return std::max(phase, 0.4 + (2 * kHalf + 0.3) / t); };
    // A measured stage: settling, then a whole rise and fall of the glide in
    // song time (both sides are needed to cancel the detector's own lag).
    auto measure = [&](const char* name, double t, double st) {
        road.begin(name, t, st);
        // Past the priming (tens of ms), and early enough that the level has
        // steadied through the stretcher and the devices when the road starts
        // counting readings, 0.4 s after the change.
        const double settle = 0.2;
        road.poll(settle);
        if (ramping.exchange(false)) road.levelSteady(t);
        road.poll(stageSeconds(t) - settle);
    };
    double lastTempo = tempo, lastSemitones = semitones;

    if (flow != Flow::kChangeWhilePlaying) {
        qx_set_tempo(h, tempo);
        qx_set_semitones(h, semitones);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // chosen a moment before play
    }
    if (flow == Flow::kPlayAfterEnd) {
        // An 8 s song, started 1.5 s before its end.
        qx_set_duration(h, 8.0);
        qx_seek(h, 6.5);
    } else {
        qx_seek(h, 0.0);
    }
    qx_record_start(h);
    qx_play(h);
    result.transportChanges = 1;
    hold();
    switch (flow) {
        case Flow::kSetBeforePlay:
            measure("playing", tempo, semitones);
            break;
        case Flow::kChangeWhilePlaying:
            road.poll(1.0);
            qx_set_tempo(h, tempo);
            qx_set_semitones(h, semitones);
            ++result.transportChanges;
            measure("changed", tempo, semitones);
            break;
        case Flow::kSeekWhilePlaying:
            road.poll(1.0);
            qx_seek(h, 21.0);
            ++result.transportChanges;
            hold();
            measure("after seek", tempo, semitones);
            break;
        case Flow::kPauseResume:
            road.poll(1.0);
            qx_pause(h);
            road.poll(0.5);
            qx_play(h);
            ++result.transportChanges;
            hold();
            measure("resumed", tempo, semitones);
            break;
        case Flow::kPlayAfterEnd: {
            const auto limit = Clock::now() + std::chrono::seconds(5);
            while (qx_consume_ended(h) == 0 && Clock::now() < limit) road.poll(0.01);
            road.poll(0.3);
            qx_seek(h, 0.0);
            qx_play(h);
            ++result.transportChanges;
            hold();
            measure("played again", tempo, semitones);
            break;
        }
        case Flow::kUnderrun: {
            // The stage's readings count from 0.4 s into it; the hold comes
            // where the glide's falling half is measured (song 2.3-3.7 s), so
            // that those right after the server plays on count.
            road.begin("after an underrun", tempo, semitones);
            const auto limit = Clock::now() + std::chrono::seconds(5);
            while (qx_position(h) < kHalf + 0.6 && Clock::now() < limit) road.poll(0.01);
            holdProcess(kUnderrunHoldMs);
            road.poll(stageSeconds(tempo));
            break;
        }
        case Flow::kGainRamp:
            measure("playing", tempo, semitones);
            lastSemitones = semitones + 1.0;
            road.levelMoving();
            ramping = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            qx_set_semitones(h, lastSemitones);
            ++result.transportChanges;
            measure("changed", tempo, lastSemitones);
            break;
    }
    rampDone = true;
    ramp.join();
    road.finish(result.takeSeconds, result.segments, options);
    result.stages = road.stages;
    result.dropouts = road.dropouts;
    result.lateCalls = road.lateCalls;
    for (const Stall& stall : watch.stop().stalls) result.stalls.push_back({road.positionAt(stall.at), stall.lateMs});
    if (!result.segments.empty()) {
        const SegmentTiming& last = result.segments.back();
        result.changeHeard = last.tempo == lastTempo && last.semitones == lastSemitones;
    }
    result.ok = true;
    return result;
}

}  // namespace qxtest
