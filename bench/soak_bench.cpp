// Soak: one engine under null audio, driven for a given time by three threads
// with random commands and random, often hostile, values through the plain
// functions, while its track files are replaced, rewritten and truncated
// underneath it and made-up or destroyed handles are passed around. A fourth
// thread watches the song position. Reports the operations done, the resident
// memory at the start and the end, non-finite samples (caught inside the
// pipeline before they could leave it) and meter values, positions that were
// not finite or stepped back without a command, and render calls over budget.
//
//   soak_bench [minutes, default 1] [maximum operations, default 0: unlimited]
//              [tempo and transposition changes per second, default 0: unlimited]
// (Every change of transposition restarts a stretcher, which costs the stretch
// worker several milliseconds; the third argument tells that cost apart from
// the rest.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/engine_record.h"
#include "api/qx.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kFiles = 4;

int64_t nowNanos() { return qx_now_nanos(); }

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Values a careless or hostile caller passes: mostly ordinary ones in a range,
// often the extremes of the type, numbers that are no numbers, and zeros.
class Hostile {
public:
    explicit Hostile(uint64_t seed) : rng_(seed) {}
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    double real(double lo, double hi) {
        if (chance(0.75)) return std::uniform_real_distribution<double>(lo, hi)(rng_);
        static const double wild[] = {std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      DBL_MAX, -DBL_MAX, 1e300, -1e300, 0.0, -0.0, DBL_MIN, 5e-324, 1e-300,
                                      9.3e18, -9.3e18, 1e15, 150.0, -300.0, 1e4};
        return wild[below(sizeof wild / sizeof wild[0])];
    }
    int integer(int lo, int hi) {
        if (chance(0.8)) return std::uniform_int_distribution<int>(lo, hi)(rng_);
        static const int wild[] = {INT_MIN, INT_MAX, -1, 0, 128, 13000, 1 << 30, -(1 << 30)};
        return wild[below(sizeof wild / sizeof wild[0])];
    }
    float gain() { return static_cast<float>(real(0.0, 1.5)); }
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
};

// A cache file with a tone: channels 1 or 2, `frames` frames, the header's
// frame count possibly lying.
void writeCache(const std::string& path, int channels, int64_t frames, double hz, int64_t headerFrames,
                const char* magic = "QPCM") {
    const std::string part = path + ".new";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (f == nullptr) return;
    const uint32_t head[3] = {kRate, static_cast<uint32_t>(channels), static_cast<uint32_t>(headerFrames)};
    std::fwrite(magic, 1, 4, f);
    std::fwrite(head, 4, 3, f);
    std::vector<int16_t> s(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(9000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
        for (int c = 0; c < channels; ++c) s[static_cast<size_t>(i * channels + c)] = v;
    }
    std::fwrite(s.data(), 2, s.size(), f);
    std::fclose(f);
    std::rename(part.c_str(), path.c_str());
}

struct Shared {
    qx_handle engine = 0;
    std::string dir;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> operations{0};
    int64_t maxOperations = std::numeric_limits<int64_t>::max();
    int64_t rateChangeNanos = 0;  // least time between two tempo or transposition changes
    // Host time of the latest command that may move the position (seek, pause,
    // play, duration); the watcher does not judge steps near one.
    std::atomic<int64_t> lastMove{0};
    // Handles of engines made and destroyed by the handle thread.
    std::atomic<qx_handle> deadHandle{0};
    std::atomic<int64_t> meterNonFinite{0};
    std::atomic<int64_t> deadAnswered{0};
    std::atomic<int64_t> positionNonFinite{0};
    std::atomic<int64_t> stepsBack{0};
    std::atomic<int64_t> roundingSteps{0};
    std::atomic<double> largestStepAt{0.0};      // position before the largest real step
    std::atomic<double> largestRoundingAt{0.0};  // largest position with a rounding-level step
    std::atomic<double> largestStepBack{0.0};
    std::atomic<int64_t> positionSamples{0};
    int64_t threadOps[4] = {0, 0, 0, 0};

    bool running() {
        return !stop.load(std::memory_order_relaxed) &&
               operations.fetch_add(1, std::memory_order_relaxed) < maxOperations;
    }
    std::string file(int i) const { return dir + "/track" + std::to_string(i) + ".qpcm"; }
    void moving() { lastMove.store(nowNanos()); }
};

// Thread 1: transport, tempo, transposition, gains, piano, chart, queries.
void commands(Shared& s) {
    Hostile r(1);
    const qx_handle h = s.engine;
    std::vector<float> bins(1024);
    std::vector<double> readings(5 * 64);
    std::vector<float> take(1 << 16);
    std::vector<double> segments(4 * 64);
    int64_t ops = 0;
    int64_t lastRateChange = 0;
    while (s.running()) {
        ++ops;
        const int op = r.below(100);
        if (op < 3) {  // moves the position: rarely, so that the watcher has quiet stretches
            s.moving();
            switch (r.below(5)) {
                case 0: qx_seek(h, r.real(0.0, 12.0)); break;
                case 1: qx_pause(h); break;
                case 2:
                case 3: qx_play(h); break;
                default: qx_set_duration(h, r.chance(0.5) ? 0.0 : r.real(0.0, 30.0)); break;
            }
            s.moving();
        } else if (op < 27) {
            if (nowNanos() - lastRateChange < s.rateChangeNanos) continue;
            lastRateChange = nowNanos();
            if (op < 15) {
                qx_set_tempo(h, r.real(0.5, 1.5));
            } else {
                qx_set_semitones(h, r.real(-12.0, 12.0));
            }
        } else if (op < 35) {
            qx_set_track_gain(h, r.integer(0, 15), r.gain());
        } else if (op < 40) {
            qx_set_piano(h, r.below(2), r.gain());
            qx_set_click(h, r.below(2), r.gain());
        } else if (op < 50) {
            qx_preview_piano(h, r.integer(0, 127), r.real(0.0, 2.0));
            qx_piano_key(h, r.integer(0, 127), r.below(2));
        } else if (op < 53) {
            const int n = r.below(40);
            std::vector<double> times(static_cast<size_t>(n)), durations(static_cast<size_t>(n));
            std::vector<int> pitches(static_cast<size_t>(n)), kinds(static_cast<size_t>(n));
            double t = 0;
            for (int i = 0; i < n; ++i) {
                t += std::fabs(r.real(0.0, 0.5));
                times[static_cast<size_t>(i)] = r.chance(0.9) ? t : r.real(0.0, 20.0);
                durations[static_cast<size_t>(i)] = r.real(0.05, 1.0);
                pitches[static_cast<size_t>(i)] = r.integer(36, 96);
                kinds[static_cast<size_t>(i)] = r.integer(0, 2);
            }
            // A count beyond the arrays is a fault no function taking a pointer
            // can see; a negative one is not.
            qx_set_notes(h, times.data(), durations.data(), pitches.data(), r.chance(0.95) ? n : -1 - r.below(5));
            qx_set_ticks(h, times.data(), kinds.data(), n);
        } else if (op < 56) {
            qx_set_output_delay(h, r.real(-20.0, 200.0));
            qx_set_latency_offset(h, r.real(-50.0, 300.0));
        } else if (op < 70) {
            const int n = qx_spectrum(h, bins.data(), 1024);
            for (int i = 0; i < n; ++i) {
                if (!std::isfinite(bins[static_cast<size_t>(i)])) s.meterNonFinite.fetch_add(1);
            }
        } else if (op < 80) {
            const double song = qx_song_at_capture(h, r.chance(0.8) ? nowNanos() - r.below(1000000000) : static_cast<long long>(r.real(-9e18, 9e18)));
            if (!std::isfinite(song)) s.positionNonFinite.fetch_add(1);
            (void)qx_consume_ended(h);
            (void)qx_playing(h);
        } else if (op < 86) {
            qx_poll_pitch(h, readings.data(), 64);
            (void)qx_mic_level(h);
            (void)qx_output_latency(h);
        } else if (op < 92) {
            switch (r.below(6)) {
                case 0: qx_mic_start(h); break;
                case 1: qx_mic_stop(h); break;
                case 2: qx_record_start(h); break;
                case 3: qx_record_stop(h); break;
                case 4: qx_take_samples(h, take.data(), static_cast<int>(take.size())); break;
                default: qx_take_segments(h, segments.data(), 64); break;
            }
            qx_set_pitch_params(h, static_cast<float>(r.real(-80, 0)), static_cast<float>(r.real(0, 1)));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(r.below(2000)));
        }
    }
    s.threadOps[0] = ops;
}

// Thread 2: the track files change underneath the engine, and slots are
// loaded with good, bad and vanishing files.
void files(Shared& s) {
    Hostile r(2);
    const qx_handle h = s.engine;
    int64_t ops = 0;
    while (s.running()) {
        ++ops;
        const int i = r.below(kFiles);
        const std::string path = s.file(i);
        switch (r.below(8)) {
            case 0:  // a new file replaces the old by rename
                writeCache(path, 1 + r.below(2), kRate * (1 + r.below(8)), 110.0 * (1 + r.below(6)),
                           r.chance(0.8) ? -1 : r.integer(0, INT_MAX));
                break;
            case 1:
            case 2: {  // cut in place while it may be loaded
                struct stat st {};
                if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
                    const off_t to = r.chance(0.3) ? r.below(40) : static_cast<off_t>(r.below(static_cast<int>(std::min<off_t>(st.st_size, INT_MAX))));
                    (void)::truncate(path.c_str(), to);
                }
                break;
            }
            case 3: {  // overwritten in place with noise
                const int fd = ::open(path.c_str(), O_WRONLY);
                if (fd >= 0) {
                    std::vector<char> junk(static_cast<size_t>(r.below(65536)));
                    for (char& c : junk) c = static_cast<char>(r.below(256));
                    (void)::pwrite(fd, junk.data(), junk.size(), r.below(1 << 20));
                    ::close(fd);
                }
                break;
            }
            case 4:
                ::unlink(path.c_str());
                break;
            default: {  // load something into a slot, sometimes a wrong slot or a path that is no file
                const int slot = r.chance(0.9) ? r.below(16) : r.integer(-3, 40);
                const char* paths[] = {path.c_str(), "", s.dir.c_str(), "/nonexistent/x.qpcm", "/dev/null"};
                const int which = r.chance(0.8) ? 0 : r.below(5);
                (void)qx_set_track(h, slot, paths[which]);
                if (r.chance(0.5)) qx_set_track_gain(h, slot, r.gain());
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(r.below(20000)));
    }
    s.threadOps[1] = ops;
}

// Thread 3: the devices stop and start, and handles that name no engine (made
// up, destroyed, destroyed twice) come with random calls.
void handles(Shared& s) {
    Hostile r(3);
    const qx_handle h = s.engine;
    std::vector<float> out(2 * 512);
    int64_t ops = 0;
    while (s.running()) {
        ++ops;
        switch (r.below(10)) {
            case 0:
                qx_stop(h);
                std::this_thread::sleep_for(std::chrono::milliseconds(r.below(50)));
                qx_start(h);
                break;
            case 1:
                qx_set_output_device(h, r.chance(0.5) ? "" : "0");
                break;
            case 2: {
                const qx_handle other = qx_create(r.chance(0.8) ? 44100 : r.integer(-1, 400000));
                if (other != 0) {
                    qx_render(other, out.data(), 512);
                    qx_destroy(other);
                    s.deadHandle.store(other);
                }
                break;
            }
            default: {
                const qx_handle made[] = {s.deadHandle.load(), 1, -1, static_cast<qx_handle>(r.rng()()),
                                          static_cast<qx_handle>(reinterpret_cast<intptr_t>(&out)), h ^ 1};
                const qx_handle x = made[r.below(6)];
                qx_play(x);
                qx_set_tempo(x, r.real(0.5, 2));
                qx_render(x, out.data(), 256);
                if (qx_position(x) != 0.0 || qx_playing(x) != 0 || !std::isnan(qx_song_at_capture(x, 0))) {
                    s.deadAnswered.fetch_add(1);  // answered as a live engine would
                }
                qx_destroy(x);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(r.below(5000)));
    }
    s.threadOps[2] = ops;
}

// The watcher: the position every millisecond; a step back counts when no
// command that moves the position came within the last 300 ms.
void watch(Shared& s) {
    double last = 0.0;
    bool lastValid = false;
    int64_t ops = 0;
    while (!s.stop.load()) {
        ++ops;
        const int64_t before = s.lastMove.load();
        const double p = qx_position(s.engine);
        const int64_t now = nowNanos();
        s.positionSamples.fetch_add(1);
        if (!std::isfinite(p) || p < 0.0) s.positionNonFinite.fetch_add(1);
        const bool quiet = now - std::max(before, s.lastMove.load()) > 300000000LL;
        if (lastValid && quiet && p < last) {
            // Where two chunks' clock entries meet they may differ by rounding:
            // far below a nanosecond at ordinary positions, a few units in the
            // last place at absurd ones (after a seek to 1e14 s a unit is 1/64 s).
            // Anything more is a real step back.
            const double rounding = std::max(1e-9, 8.0 * (std::nextafter(last, INFINITY) - last));
            if (last - p > rounding) {
                s.stepsBack.fetch_add(1);
                if (last - p > s.largestStepBack.load()) {
                    s.largestStepBack.store(last - p);
                    s.largestStepAt.store(last);
                }
            } else {
                s.roundingSteps.fetch_add(1);
                s.largestRoundingAt.store(std::max(s.largestRoundingAt.load(), last));
            }
        }
        last = p;
        lastValid = quiet;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s.threadOps[3] = ops;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 1.0;
    Shared s;
    if (argc > 2 && std::atoll(argv[2]) > 0) s.maxOperations = std::atoll(argv[2]);
    if (argc > 3 && std::atof(argv[3]) > 0) s.rateChangeNanos = static_cast<int64_t>(1e9 / std::atof(argv[3]));
    setenv("QUAVORA_NULL_AUDIO", "1", 0);

    char tmpl[] = "/tmp/quavora-soak-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    s.dir = tmpl;
    for (int i = 0; i < kFiles; ++i) writeCache(s.file(i), 1 + i % 2, 10 * kRate, 110.0 * (i + 2), -1);

    s.engine = qx_create(kRate);
    const qx_handle h = s.engine;
    for (int i = 0; i < kFiles; ++i) {
        qx_set_track(h, i, s.file(i).c_str());
        qx_set_track_gain(h, i, 0.3f);
    }
    const double times[] = {0.5, 1.0, 1.5, 2.0};
    const double durations[] = {0.4, 0.4, 0.4, 0.4};
    const int pitches[] = {60, 64, 67, 72};
    qx_set_notes(h, times, durations, pitches, 4);
    if (qx_start(h) != 1) std::fprintf(stderr, "soak: the output device did not start\n");
    qx_play(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rssStart = residentKiB();
    const auto started = Clock::now();

    std::thread threads[] = {std::thread(commands, std::ref(s)), std::thread(files, std::ref(s)),
                             std::thread(handles, std::ref(s)), std::thread(watch, std::ref(s))};
    const auto deadline = started + std::chrono::duration<double>(minutes * 60.0);
    while (Clock::now() < deadline && s.operations.load() < s.maxOperations) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    s.stop = true;
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    quavora::Engine& e = *quavora::liveEngine(h);
    qx_stop(h);
    const int64_t nonFiniteSamples = e.nonFiniteSamples();
    const int64_t slow = e.slowCallbacks(), silent = e.silentCallbacks(), slowest = e.slowestCallbackUs();
    const int64_t frames = e.transport().publishedOutputFrames().value();
    qx_destroy(h);
    const long rssEnd = residentKiB();

    std::printf("soak: %.1f s, %lld operations (commands %lld, files %lld, devices and handles %lld; %lld position samples)\n",
                seconds, static_cast<long long>(s.threadOps[0] + s.threadOps[1] + s.threadOps[2]),
                static_cast<long long>(s.threadOps[0]), static_cast<long long>(s.threadOps[1]),
                static_cast<long long>(s.threadOps[2]), static_cast<long long>(s.positionSamples.load()));
    std::printf("soak: resident memory %ld KiB at the start, %ld KiB at the end (engine destroyed), peak %ld KiB\n",
                rssStart, rssEnd, peakResidentKiB());
    std::printf("soak: %lld frames rendered by the device (%.1f s of audio)\n", static_cast<long long>(frames),
                static_cast<double>(frames) / kRate);
    std::printf("soak: non-finite samples caught before leaving the pipeline: %lld\n",
                static_cast<long long>(nonFiniteSamples));
    std::printf("soak: non-finite spectrum values: %lld; non-finite or negative positions: %lld\n",
                static_cast<long long>(s.meterNonFinite.load()), static_cast<long long>(s.positionNonFinite.load()));
    std::printf("soak: calls on dead or made-up handles that answered as a live engine: %lld\n",
                static_cast<long long>(s.deadAnswered.load()));
    std::printf("soak: backward steps of the position without a command: %lld (largest %.6f s, at %.6g s); "
                "rounding-level differences: %lld (at positions up to %.6g s)\n",
                static_cast<long long>(s.stepsBack.load()), s.largestStepBack.load(), s.largestStepAt.load(),
                static_cast<long long>(s.roundingSteps.load()), s.largestRoundingAt.load());
    std::printf("soak: render calls over budget: %lld (slowest %lld us); buffers skipped on lock contention: %lld\n",
                static_cast<long long>(slow), static_cast<long long>(slowest), static_cast<long long>(silent));

    for (int i = 0; i < kFiles; ++i) ::unlink(s.file(i).c_str());
    ::rmdir(s.dir.c_str());
    return 0;
}
