// Render cost per 480-frame device buffer at 48000 Hz against the 7 ms budget,
// with two stereo tracks stretched (tempo 0.8, +2 semitones) and with 16 tracks
// in direct mode; a device-paced run of a practice session (play, pause, seek,
// tempo and transposition changes, in and out of stretched mode) with the
// stretch worker against the same run with every restart done inside the render
// call, with the restart calls on their own and the time from a seek or play
// command to the first sound of the new position; and the stretcher's CPU per
// second of audio against the rubberband command-line tool on the same audio
// with the same engine, options and ratios, in the same run.
//   render_bench [seconds of music, default 600] [seconds of the session run, default 60]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <rubberband/RubberBandStretcher.h>

#include "devices/backend.h"
#include "engine/engine.h"
#include "support/quiet_backend.h"

using quavora::Engine;

namespace {

constexpr int kRate = 48000;

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Music-like stereo audio: chords of harmonic tones changing every half second,
// a bass line and noise-burst drums on the beat.
std::vector<int16_t> music(int64_t frames, unsigned seed) {
    std::vector<int16_t> s(static_cast<size_t>(2 * frames));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    // The first 30 s are synthesised and then repeated (a loop of the song).
    const int64_t period = std::min<int64_t>(frames, 30 * kRate);
    for (int64_t i = 0; i < period; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const int c = static_cast<int>(t * 2) % 4;
        double l = 0, r = 0;
        for (int k = 0; k < 3; ++k) {
            const double hz = 440.0 * std::pow(2.0, (chords[c][k] - 69) / 12.0);
            for (int h = 1; h <= 4; ++h) {
                const double v = 0.06 / h * std::sin(2 * M_PI * hz * h * t);
                l += v * (k == 0 ? 1.0 : 0.7);
                r += v * (k == 2 ? 1.0 : 0.7);
            }
        }
        const double bass = 0.2 * std::sin(2 * M_PI * 440.0 * std::pow(2.0, (chords[c][0] - 12 - 69) / 12.0) * t);
        const double beat = std::fmod(t, 0.5);
        const double drum = beat < 0.05 ? 0.4 * noise(rng) * (1 - beat / 0.05) : 0.0;
        l += bass + drum;
        r += bass + drum;
        s[static_cast<size_t>(2 * i)] = static_cast<int16_t>(std::clamp(l, -1.0, 1.0) * 30000);
        s[static_cast<size_t>(2 * i + 1)] = static_cast<int16_t>(std::clamp(r, -1.0, 1.0) * 30000);
    }
    for (int64_t i = period; i < frames; ++i) {
        s[static_cast<size_t>(2 * i)] = s[static_cast<size_t>(2 * (i % period))];
        s[static_cast<size_t>(2 * i + 1)] = s[static_cast<size_t>(2 * (i % period) + 1)];
    }
    return s;
}

void writeCache(const std::string& path, const std::vector<int16_t>& s) {
    FILE* f = std::fopen(path.c_str(), "wb");
    const uint32_t head[3] = {kRate, 2, static_cast<uint32_t>(s.size() / 2)};
    std::fwrite("QPCM", 1, 4, f);
    std::fwrite(head, 4, 3, f);
    std::fwrite(s.data(), 2, s.size(), f);
    std::fclose(f);
}

void writeWav(const std::string& path, const std::vector<int16_t>& s) {
    FILE* f = std::fopen(path.c_str(), "wb");
    const uint32_t data = static_cast<uint32_t>(s.size() * 2);
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f); u32(36 + data); std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16); u16(1); u16(2); u32(kRate); u32(kRate * 4); u16(4); u16(16);
    std::fwrite("data", 1, 4, f); u32(data);
    std::fwrite(s.data(), 2, s.size(), f);
    std::fclose(f);
}

struct Stats { double median, p99, p999, max; long over; };

Stats stats(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    Stats s{at(0.5), at(0.99), at(0.999), us.back(), 0};
    for (double v : us) s.over += v > 7000.0;
    return s;
}

// Wall-clock time per call, and the calling thread's CPU time per call (which
// leaves out time the shared machine spent on other processes).
struct Run { Stats wall, cpu; };

Run renderRun(const std::vector<std::string>& files, double tempo, double semitones, double seconds) {
    auto e = std::make_unique<Engine>(kRate);
    for (size_t i = 0; i < files.size(); ++i) {
        e->setTrack(static_cast<int>(i), files[i].c_str());
        e->mixer().setTrackGain(static_cast<int>(i), 0.5f);
    }
    e->transport().setTempo(tempo);
    e->transport().setSemitones(semitones);
    e->play();
    std::vector<float> out(2 * 480);
    const long calls = static_cast<long>(seconds / tempo * kRate / 480);
    std::vector<double> us, cpu;
    us.reserve(static_cast<size_t>(calls));
    cpu.reserve(static_cast<size_t>(calls));
    for (long i = 0; i < calls; ++i) {
        timespec a{}, b{};
        const double c0 = threadCpu();
        clock_gettime(CLOCK_MONOTONIC, &a);
        e->render(out.data(), 480);
        clock_gettime(CLOCK_MONOTONIC, &b);
        cpu.push_back((threadCpu() - c0) * 1e6);
        us.push_back((b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) * 1e-3);
    }
    std::printf("  calls over budget in CPU time at:");
    for (size_t i = 0; i < cpu.size(); ++i)
        if (cpu[i] > 7000.0) std::printf(" #%zu (%.1f ms)", i, cpu[i] / 1000);
    std::printf("\n");
    std::printf("  (%ld calls, %lld slow by the engine's own count, stretcher underrun frames %lld)\n", calls,
                static_cast<long long>(e->slowCallbacks()), e->mixer().stretcher().underrunFrames());
    return {stats(us), stats(cpu)};
}

// CPU seconds of the Stretcher alone for the whole input at tempo/semitones.
double stretcherCpu(const std::vector<int16_t>& s, double tempo, double semitones) {
    quavora::Stretcher st(kRate);
    st.setTempo(tempo);
    st.setTransposition(static_cast<float>(std::pow(2.0, semitones / 12.0)), 0.0f);
    const int64_t frames = static_cast<int64_t>(s.size() / 2);
    const double t0 = threadCpu();
    st.outputSeek(0);
    double carry = 0;
    int64_t pos = 0;
    while (pos < frames) {
        const double x = tempo * 480 + carry;
        const int k = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(x), frames - pos));
        carry = x - static_cast<int>(x);
        for (int i = 0; i < k; ++i) {
            st.inputLeft[static_cast<size_t>(i)] = s[static_cast<size_t>(2 * (pos + i))] / 32768.0f;
            st.inputRight[static_cast<size_t>(i)] = s[static_cast<size_t>(2 * (pos + i) + 1)] / 32768.0f;
        }
        st.process(k, 480);
        pos += k;
    }
    return threadCpu() - t0;
}

// CPU seconds (user + system) of one rubberband command-line run.
double cliCpu(const std::string& args) {
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const int rc = std::system(args.c_str());
    getrusage(RUSAGE_CHILDREN, &after);
    if (rc != 0) return NAN;
    auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return sec(after.ru_utime) - sec(before.ru_utime) + sec(after.ru_stime) - sec(before.ru_stime);
}

// Energy of a stereo-summed signal outside the partials of a known chord, as a
// fraction of the total: what a stretcher adds that was not in the music
// (phasiness, smearing, modulation). Goertzel power at each partial over a
// Hann-windowed block, against the block's total power.
double artifactRatio(const std::vector<float>& x, const std::vector<double>& partials) {
    const size_t n = 8192;
    double outside = 0, total = 0;
    for (size_t start = kRate; start + n <= x.size(); start += n) {
        std::vector<double> w(n);
        double energy = 0;
        for (size_t i = 0; i < n; ++i) {
            w[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1)));
            energy += w[i] * w[i];
        }
        std::vector<int> bins;
        for (double hz : partials) {
            // The bins around each partial (Hann main lobe and a little more), once each.
            const int centre = static_cast<int>(hz * n / kRate);
            for (int b = centre - 3; b <= centre + 4; ++b)
                if (std::find(bins.begin(), bins.end(), b) == bins.end()) bins.push_back(b);
        }
        double inPartials = 0;
        for (int b : bins) {
            const double wk = 2 * M_PI * b / n, c = 2 * std::cos(wk);
            double s0 = 0, s1 = 0, s2 = 0;
            for (size_t i = 0; i < n; ++i) { s0 = w[i] + c * s1 - s2; s2 = s1; s1 = s0; }
            inPartials += (s1 * s1 + s2 * s2 - c * s1 * s2) * 2.0 / n;
        }
        total += energy;
        outside += std::max(energy - inPartials, 0.0);
    }
    return total > 0 ? outside / total : 0.0;
}

// Runs Rubber Band directly with the given options over a steady chord at
// tempo 0.8 and +2 semitones, 480 output frames per call as the pipeline does.
void compareOptions() {
    using RubberBand::RubberBandStretcher;
    const int seconds = 8;
    const double tempo = 0.8, pitch = std::pow(2.0, 2.0 / 12.0);
    const double notes[] = {220.0, 277.18, 329.63};
    std::vector<float> l(seconds * kRate), r(seconds * kRate);
    std::vector<double> partials;
    for (double hz : notes)
        for (int h = 1; h <= 3; ++h) partials.push_back(hz * h * pitch);
    for (int i = 0; i < seconds * kRate; ++i) {
        double v = 0;
        for (double hz : notes)
            for (int h = 1; h <= 3; ++h) v += 0.08 / h * std::sin(2 * M_PI * hz * h * i / kRate);
        l[i] = static_cast<float>(v);
        r[i] = static_cast<float>(0.8 * v);
    }
    struct Variant { const char* name; RubberBandStretcher::Options options; };
    const RubberBandStretcher::Options base = RubberBandStretcher::OptionProcessRealTime |
                                               RubberBandStretcher::OptionEngineFiner |
                                               RubberBandStretcher::OptionThreadingNever |
                                               RubberBandStretcher::OptionPitchHighConsistency;
    const Variant variants[] = {
        {"R3 short, channels apart (chosen)", base | RubberBandStretcher::OptionWindowShort},
        {"R3 short, channels together", base | RubberBandStretcher::OptionWindowShort | RubberBandStretcher::OptionChannelsTogether},
        {"R3 standard window", base},
    };
    for (const Variant& v : variants) {
        RubberBandStretcher rb(kRate, 2, v.options, 1.0 / tempo, pitch);
        rb.setMaxProcessSize(1024);
        std::vector<float> out, ol(8192), orr(8192);
        std::vector<double> callUs;
        double carry = 0;
        size_t pos = 0;
        const double t0 = threadCpu();
        while (pos + 1024 < l.size()) {
            const double c0 = threadCpu();
            const double x = tempo * 480 + carry;
            const int k = static_cast<int>(x);
            carry = x - k;
            const float* in[2] = {l.data() + pos, r.data() + pos};
            rb.process(in, static_cast<size_t>(k), false);
            pos += static_cast<size_t>(k);
            float* o[2] = {ol.data(), orr.data()};
            while (rb.available() > 0) {
                const size_t got = rb.retrieve(o, std::min<size_t>(static_cast<size_t>(rb.available()), 8192));
                for (size_t i = 0; i < got; ++i) out.push_back(0.5f * (ol[i] + orr[i]));
            }
            callUs.push_back((threadCpu() - c0) * 1e6);
        }
        const double cpu = threadCpu() - t0;
        const Stats st = stats(callUs);
        std::printf("  %-36s artifacts %.2e, CPU %.3f s per s, call median %.0f us, p99.9 %.0f, max %.0f\n", v.name,
                    artifactRatio(out, partials), cpu / (static_cast<double>(pos) / tempo / kRate), st.median, st.p999, st.max);
    }
}

// A backend that opens no device: the engine's threads run and the bench calls
// outputBuffer itself, paced as a device would.
using NoDevice = qxtest::QuietBackend;

int64_t monoNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct SessionResult {
    Stats all, restart, steady;
    long restartCalls = 0;
    std::vector<double> toSound;     // ms from a seek or play command to the first frame of the new position
    std::vector<double> toSettings;  // ms from a tempo or transposition change to the first frame at it
    int64_t missed = 0, jobs = 0, here = 0;
};

// A practice session, paced like a device: a 480-frame buffer every 10 ms.
// Commands happen at a random moment between two buffers and are applied at
// the next. `worker`: rendered as the device path does (restarts go to the
// stretch worker); otherwise through the offline path, where every restart is
// done inside the render call (the engine as it was before the worker).
SessionResult sessionRun(const std::vector<std::string>& files, double seconds, bool worker) {
    auto e = std::make_unique<Engine>(kRate);
    for (size_t i = 0; i < files.size(); ++i) {
        e->setTrack(static_cast<int>(i), files[i].c_str());
        e->mixer().setTrackGain(static_cast<int>(i), 0.5f);
    }
    e->useBackend(std::make_unique<NoDevice>());
    e->start();
    quavora::Transport& t = e->transport();
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // The script: one step every 50 buffers (0.5 s), cycling.
    enum Op { kStretch, kSeek, kPitch, kTempo, kPause, kPlay, kDirect, kNone };
    const Op script[] = {kStretch, kNone, kSeek, kNone, kPitch, kNone, kTempo, kPause, kPlay, kNone,
                         kSeek, kPitch, kNone, kDirect, kNone, kStretch, kPause, kSeek, kPlay, kNone};
    const long calls = static_cast<long>(seconds * 100);
    std::vector<float> out(2 * 480);
    std::vector<double> cpu, restartCpu, steadyCpu;
    SessionResult r;
    e->play();
    const int64_t t0 = monoNanos();
    const int64_t period = 10000000;  // ns per buffer
    // A command waiting for its first sound: its time, and the clock entry count when it was applied.
    struct Waiting { bool active = false; bool settings = false; int64_t at = 0; int64_t entries = 0; double tempo = 0, semitones = 0; };
    Waiting waiting;
    int step = 0;
    double askedTempo = 1.0, askedSemitones = 0.0;
    for (long i = 0; i < calls; ++i) {
        const int64_t due = t0 + i * period;
        while (monoNanos() < due) {
            const int64_t left = due - monoNanos();
            if (left > 200000) {
                timespec ts{0, left - 100000};
                nanosleep(&ts, nullptr);
            }
        }
        bool commanded = false;
        if (i % 50 == 25) {
            const Op op = script[step++ % (sizeof script / sizeof script[0])];
            // The command came at a random moment during the last buffer period.
            const int64_t at = due - static_cast<int64_t>(unit(rng) * period);
            const double tempos[] = {0.8, 0.9, 1.15, 0.75};
            const double semis[] = {2.0, -1.0, 3.0, -2.0};
            const int v = static_cast<int>(rng() % 4);
            switch (op) {
                case kStretch: askedTempo = tempos[v]; askedSemitones = semis[v]; break;
                case kSeek: t.seek(5.0 + unit(rng) * 20.0); break;
                case kPitch: askedSemitones = semis[(v + 1) % 4]; break;
                case kTempo: askedTempo = tempos[(v + 2) % 4]; break;
                case kPause: t.pause(); break;
                case kPlay: e->play(); break;
                case kDirect: askedTempo = 1.0; askedSemitones = 0.0; break;
                case kNone: break;
            }
            t.setTempo(askedTempo);
            t.setSemitones(askedSemitones);
            commanded = op != kNone;
            if (op == kSeek || op == kPlay) {
                waiting = {true, false, at, t.clockCount(), 0, 0};
            } else if (t.playing() && (askedTempo != t.tempo() || askedSemitones != t.semitones())) {
                waiting = {true, true, at, t.clockCount(), askedTempo, askedSemitones};
            }
        }
        const int64_t takeoversBefore = e->mixer().takeovers();
        const int64_t hereBefore = e->mixer().primer().primedHere();
        const int64_t callStart = monoNanos();
        const int64_t frameStart = t.outputFrames().value();
        const double c0 = threadCpu();
        if (worker) {
            e->outputBuffer(out.data(), 480, quavora::HostClock::now());
        } else {
            e->render(out.data(), 480);
        }
        const double us = (threadCpu() - c0) * 1e6;
        cpu.push_back(us);
        const bool restart = commanded || e->mixer().takeovers() != takeoversBefore ||
                             e->mixer().primer().primedHere() != hereBefore;
        (restart ? restartCpu : steadyCpu).push_back(us);
        // The first frame of the new position (a playing entry) or at the new settings.
        if (waiting.active) {
            for (int64_t n = waiting.entries; n < t.clockCount(); ++n) {
                const quavora::ClockEntry c = t.entry(n);
                const bool heard =
                    c.playing && (!waiting.settings || (c.tempo == waiting.tempo && c.semitones == waiting.semitones));
                if (!heard) continue;
                const double ms = (static_cast<double>(callStart - waiting.at) +
                                   static_cast<double>(c.outputFrame.value() - frameStart) * 1e9 / kRate) * 1e-6;
                (waiting.settings ? r.toSettings : r.toSound).push_back(ms);
                waiting.active = false;
                break;
            }
            if (waiting.active && !t.playing()) waiting.active = false;  // paused meanwhile: nothing to hear
        }
    }
    r.all = stats(cpu);
    r.restart = stats(restartCpu);
    r.steady = stats(steadyCpu);
    r.restartCalls = static_cast<long>(restartCpu.size());
    r.missed = e->mixer().missedTakeovers();
    r.jobs = e->mixer().primer().jobsDone();
    r.here = e->mixer().primer().primedHere();
    e->stop();
    return r;
}

void showSession(const char* what, const SessionResult& r) {
    std::printf("%s\n", what);
    std::printf("  CPU per call, all:      median %.1f us, p99 %.1f, p99.9 %.1f, max %.1f (%.0f %% of a 10 ms buffer)\n", r.all.median,
                r.all.p99, r.all.p999, r.all.max, r.all.max / 100.0);
    std::printf("  CPU per call, restarts: median %.1f us, p99 %.1f, max %.1f (%ld calls with a command, a takeover or a restart)\n",
                r.restart.median, r.restart.p99, r.restart.max, r.restartCalls);
    std::printf("  CPU per call, the rest: median %.1f us, p99 %.1f, p99.9 %.1f, max %.1f\n", r.steady.median, r.steady.p99,
                r.steady.p999, r.steady.max);
    auto show = [](const char* label, std::vector<double> v) {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        std::printf("  %s: median %.1f ms, max %.1f ms (%zu commands)\n", label, v[v.size() / 2], v.back(), v.size());
    };
    show("seek or play to the first sound of the new position", r.toSound);
    show("tempo or transposition change to the first frame at it", r.toSettings);
    std::printf("  restarts primed by the worker %lld, within a render call %lld, takeovers planned again %lld\n",
                static_cast<long long>(r.jobs), static_cast<long long>(r.here), static_cast<long long>(r.missed));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const double sessionSeconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    char dirTemplate[] = "/tmp/qx-render-bench-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    std::vector<std::string> files;
    std::vector<int16_t> first;
    for (int i = 0; i < 16; ++i) {
        auto s = music(static_cast<int64_t>(seconds * kRate), 100u + i);
        files.push_back(dir + "/t" + std::to_string(i) + ".qpcm");
        writeCache(files.back(), s);
        if (i == 0) first = std::move(s);
    }
    std::printf("render of 480-frame buffers, %.0f s of music, budget 7000 us\n", seconds);
    auto show = [](const char* what, const Run& r) {
        std::printf("%s wall: median %.1f us, p99 %.1f, p99.9 %.1f, max %.1f, over budget %ld\n", what, r.wall.median,
                    r.wall.p99, r.wall.p999, r.wall.max, r.wall.over);
        std::printf("%s CPU:  median %.1f us, p99 %.1f, p99.9 %.1f, max %.1f, over budget %ld\n", what, r.cpu.median,
                    r.cpu.p99, r.cpu.p999, r.cpu.max, r.cpu.over);
    };
    show("two stereo tracks, tempo 0.8, +2 semitones", renderRun({files[0], files[1]}, 0.8, 2.0, seconds));
    show("16 stereo tracks, direct", renderRun(files, 1.0, 0.0, seconds));

    std::printf("practice session, two stereo tracks, %.0f s paced like a device (480 frames every 10 ms):\n", sessionSeconds);
    showSession("with the stretch worker (device path)", sessionRun({files[0], files[1]}, sessionSeconds, true));
    showSession("restarts inside the render call (offline path, as before the worker)",
                sessionRun({files[0], files[1]}, sessionSeconds, false));

    // Stretcher against the command-line tool on the first minute (or less).
    const double cmpSeconds = std::min(seconds, 60.0);
    std::vector<int16_t> clip(first.begin(), first.begin() + static_cast<long>(2 * cmpSeconds * kRate));
    writeWav(dir + "/in.wav", clip);
    // The same on 1 s: the command line's fixed cost (start-up, loading, the
    // WAV files) and ours (the stretcher's set-up), taken off both sides.
    std::vector<int16_t> clip1(first.begin(), first.begin() + 2 * kRate);
    writeWav(dir + "/in1.wav", clip1);
    struct Case { double tempo, semitones; };
    for (const Case c : {Case{0.8, 2.0}, Case{1.25, -3.0}}) {
        auto command = [&](const char* in) {
            char cmd[512];
            std::snprintf(cmd, sizeof cmd,
                          "rubberband -q -3 -R --window-short -T %.4f -p %.1f %s/%s %s/out.wav >/dev/null 2>&1",
                          c.tempo, c.semitones, dir.c_str(), in, dir.c_str());
            return std::string(cmd);
        };
        std::vector<double> ours, ours1, cli, cli1;
        for (int r = 0; r < 3; ++r) {
            ours.push_back(stretcherCpu(clip, c.tempo, c.semitones));
            cli.push_back(cliCpu(command("in.wav").c_str()));
            ours1.push_back(stretcherCpu(clip1, c.tempo, c.semitones));
            cli1.push_back(cliCpu(command("in1.wav").c_str()));
        }
        auto med = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double outSeconds = cmpSeconds / c.tempo;
        const double marginalSeconds = (cmpSeconds - 1.0) / c.tempo;
        std::printf("stretcher tempo %.2f %+.0f st, CPU s per s of output (medians of 3): ours in-process %.3f;\n"
                    "  rubberband CLI (-3 -R --window-short) whole process %.3f (its start-up and WAV files included;\n"
                    "  ratio %.2f); marginal, less each side's cost on 1 s (ours %.3f s, CLI %.3f s): ours %.3f, CLI %.3f,\n"
                    "  ratio %.2f\n",
                    c.tempo, c.semitones, med(ours) / outSeconds, med(cli) / outSeconds, med(ours) / med(cli), med(ours1),
                    med(cli1), (med(ours) - med(ours1)) / marginalSeconds, (med(cli) - med(cli1)) / marginalSeconds,
                    (med(ours) - med(ours1)) / (med(cli) - med(cli1)));
    }
    std::printf("Rubber Band options on a steady chord, tempo 0.8, +2 semitones (lower artifacts is better):\n");
    compareOptions();
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
