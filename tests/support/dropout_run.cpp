/*
 * Measures audio dropouts end to end. A 440 Hz tone is played into the qsink device, either by the
 * engine from a QPCM file or by paplay from a WAV file, while parec records the device's monitor
 * as raw floats. runDropouts starts busy processes, the recorder, an optional pw-profiler and a
 * WakeupWatch, then stops them in reverse order. findHoles then measures silent stretches in the
 * recording, and describeHoles matches each hole with the watcher's stalls and the engine's
 * once-a-second statistics.
 */
#include "support/dropout_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "api/qx.h"
#include "support/test_util.h"
#include "support/wakeup_watch.h"

namespace qxtest {
namespace {

constexpr int kRate = 48000;

// QPCM layout: the four magic bytes, then sample rate, channel count 1 and frame count as 32-bit
// words, then 16-bit samples, all in host byte order. The amplitude is 0.3 of full scale, three
// times the 0.1 level that findHoles treats as tone.
bool writeTone(const std::string& path, double seconds) {
    const auto frames = static_cast<uint32_t>(seconds * kRate);
    std::vector<int16_t> mono(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        mono[i] = static_cast<int16_t>(std::lround(0.3 * 32767.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate)));
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const uint32_t head[3] = {static_cast<uint32_t>(kRate), 1, frames};
    std::fwrite("QPCM", 1, 4, f);
    std::fwrite(head, 4, 3, f);
    std::fwrite(mono.data(), 2, mono.size(), f);
    return std::fclose(f) == 0;
}

// The same tone as a 16-bit mono WAV file, for the peer.
bool writeToneWav(const std::string& path, double seconds) {
    const auto frames = static_cast<uint32_t>(seconds * kRate);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const uint32_t dataBytes = frames * 2;
    const uint32_t riffBytes = 36 + dataBytes;
    const uint32_t fmtBytes = 16, rate = kRate, byteRate = kRate * 2;
    const uint16_t pcm = 1, channels = 1, align = 2, bits = 16;
    std::fwrite("RIFF", 1, 4, f);
    std::fwrite(&riffBytes, 4, 1, f);
    std::fwrite("WAVEfmt ", 1, 8, f);
    std::fwrite(&fmtBytes, 4, 1, f);
    std::fwrite(&pcm, 2, 1, f);
    std::fwrite(&channels, 2, 1, f);
    std::fwrite(&rate, 4, 1, f);
    std::fwrite(&byteRate, 4, 1, f);
    std::fwrite(&align, 2, 1, f);
    std::fwrite(&bits, 2, 1, f);
    std::fwrite("data", 1, 4, f);
    std::fwrite(&dataBytes, 4, 1, f);
    for (uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(std::lround(0.3 * 32767.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate)));
        std::fwrite(&v, 2, 1, f);
    }
    return std::fclose(f) == 0;
}

// A child process; stopped by its id.
struct Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// A process at normal priority that keeps one core busy.
pid_t startBusy() {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile uint64_t n = 0;
        for (;;) n = n + 1;
    }
    return pid;
}

// A program with arguments, its standard output into `outPath` when given.
pid_t startProgram(const std::vector<std::string>& args, const std::string& outPath) {
    int fd = -1;
    if (!outPath.empty()) {
        fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        // The file was opened with O_CLOEXEC, so only its duplicate on standard output survives
        // the exec. A failed exec exits with 127.
        if (fd >= 0) dup2(fd, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (fd >= 0) close(fd);
    return pid;
}

// A missing file gives an empty vector, and trailing bytes short of a whole float are dropped.
std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> x(bytes.size() / sizeof(float));
    std::memcpy(x.data(), bytes.data(), x.size() * sizeof(float));
    return x;
}

}  // namespace

// The tone spans from the first to the last sample louder than 0.1. Inside it, a run of samples
// quieter than 0.01 lasting at least rate/1000 samples (48 at 48 kHz) is a hole. The sine's zero
// crossings never qualify: its slope is about 0.017 per sample, so at most two samples in a row
// fall under 0.01.
Holes findHoles(const std::vector<float>& x, int rate) {
    Holes h;
    size_t first = x.size(), last = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > 0.1f) {
            first = std::min(first, i);
            last = i;
        }
    }
    // No tone, or a single loud sample, gives an empty result.
    if (first >= last) return h;
    h.toneSeconds = static_cast<double>(last - first) / rate;
    size_t run = 0;
    for (size_t i = first; i <= last; ++i) {
        if (std::fabs(x[i]) < 0.01f) {
            ++run;
            continue;
        }
        if (run >= static_cast<size_t>(rate / 1000)) {
            ++h.count;
            h.longestMs = std::max(h.longestMs, run * 1000.0 / rate);
            // The hole began run samples before i, timed from the tone's start; a run of 480
            // samples lasts 10 ms.
            h.each.push_back({static_cast<double>(i - run - first) / rate, run * 1000.0 / rate});
        }
        run = 0;
    }
    return h;
}

DropoutResult runDropouts(const DropoutOptions& options) {
    DropoutResult result;
    ScopedEnv realDevices("QUAVORA_NULL_AUDIO", nullptr);
    TempDir dir("dropout");
    const std::string track = dir.file("tone.qpcm");
    const std::string wav = dir.file("tone.wav");
    // The track outlasts the run at the chosen tempo with 5 s to spare: 10 s at tempo 1.5 needs 20
    // s of tone.
    const double songSeconds = options.seconds * options.tempo + 5.0;
    if (!(options.peer ? writeToneWav(wav, options.seconds) : writeTone(track, songSeconds))) {
        result.error = "cannot write the tone";
        return result;
    }
    const std::string recording = dir.file("monitor.raw");

    std::vector<Child> busy(static_cast<size_t>(options.busyProcesses));
    for (Child& c : busy) c.pid = startBusy();
    Child recorder{startProgram({"parec", "--device=qsink.monitor", "--format=float32le", "--rate=48000",
                                 "--channels=1", "--latency-msec=1000", "--raw"},
                                recording)};
    if (recorder.pid <= 0) {
        result.error = "parec did not start";
        return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string profile = dir.file("graph.log");
    Child profiler;
    // exec makes the pid pw-profiler's own, so the SIGTERM from stop reaches it. The paths travel
    // as positional arguments instead of being quoted into the script.
    if (!options.pipeWireDir.empty()) {
        // Run in the temporary directory: it writes its plotting scripts where it runs.
        profiler.pid = startProgram({"sh", "-c", "cd \"$1\" && PIPEWIRE_RUNTIME_DIR=\"$2\" exec pw-profiler -o \"$3\"",
                                     "sh", dir.path(), options.pipeWireDir, profile},
                                    "/dev/null");
    }
    WakeupWatch watch(options.watchWakeups);
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + std::chrono::duration<double>(options.seconds);
    if (options.peer) {
        result.playedAt = std::chrono::steady_clock::now();
        // paplay runs until it ends or until 2 s past the run's end. If it is still running then,
        // leaving the block stops it through Child's destructor.
        Child player{startProgram({"paplay", "--device=qsink", "--latency-msec=" + std::to_string(options.peerLatencyMs), wav}, "")};
        while (std::chrono::steady_clock::now() < until + std::chrono::seconds(2)) {
            int status = 0;
            if (waitpid(player.pid, &status, WNOHANG) == player.pid) {
                player.pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        result.ok = true;
    } else {
        qx_handle h = qx_create(kRate);
        if (h == 0 || qx_set_track(h, 0, track.c_str()) != 1) {
            result.error = "the engine or its track did not start";
            qx_destroy(h);
            return result;
        }
        qx_set_track_gain(h, 0, 1.0f);
        qx_set_tempo(h, options.tempo);
        if (qx_start(h) != 1) {
            result.error = "the output did not start";
            qx_destroy(h);
            return result;
        }
        qx_play(h);
        // The tone is first heard when the song position leaves its start
        // (the output stream may take a second to start after qx_start).
        const auto heardBy = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (qx_position(h) <= 0.0 && std::chrono::steady_clock::now() < heardBy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        result.playedAt = std::chrono::steady_clock::now();
        // Once a second the statistics are sampled: s[3] can raise worstLoad, and s[0] and s[1] go
        // into a tick timed from playedAt. A reading with fewer than 5 values adds no tick.
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            double s[5] = {};
            if (qx_audio_stats(h, s, 5) != 5) continue;
            result.worstLoad = std::max(result.worstLoad, s[3]);
            const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - result.playedAt).count();
            result.ticks.push_back({at, s[0], s[1]});
        }
        // A last reading after the run; values holds how many statistics it returned.
        result.values = qx_audio_stats(h, result.stats, 5);
        result.worstLoad = std::max(result.worstLoad, result.stats[3]);
        qx_stop(h);
        qx_destroy(h);
        result.ok = true;
    }
    result.wakeups = watch.stop();
    // Half a second of grace before the profiler and parec are stopped, so that the end of the
    // tone reaches the log and the recording.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    profiler.stop();
    if (!options.pipeWireDir.empty()) result.graph = countGraphCycles(profile);
    recorder.stop();
    for (Child& c : busy) c.stop();
    result.holes = findHoles(readFloats(recording), kRate);
    return result;
}

// A line counts as a cycle only when at least one follower group has a state. It counts as missed
// when any follower was triggered or awake but not finished; two groups in states 3 and 2 make a
// missed cycle.
GraphCycles countGraphCycles(const std::string& profilerLog) {
    // One line per cycle, tab-separated: four numbers of the driver, then
    // eight for each follower (id, three times, two durations, its state,
    // one more). States: 0 not triggered, 1 triggered, 2 awake, 3 finished.
    constexpr size_t kDriverFields = 4, kFollowerFields = 8, kStateField = 6;
    GraphCycles cycles;
    std::ifstream in(profilerLog);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        bool anyFollower = false, missed = false;
        // Stops at a trailing group that lacks all eight fields, or at the first group whose state
        // is empty or blank.
        for (size_t base = kDriverFields; base + kFollowerFields <= fields.size(); base += kFollowerFields) {
            const std::string& state = fields[base + kStateField];
            if (state.empty() || state == " ") break;
            anyFollower = true;
            missed = missed || state == "1" || state == "2";
        }
        if (!anyFollower) continue;
        ++cycles.count;
        cycles.missed += missed ? 1 : 0;
    }
    return cycles;
}

std::string describeMachine(const Wakeups& w) {
    char line[200];
    int n = std::snprintf(line, sizeof line,
                          "real-time wake-ups late by more than 10 ms %d, more than 30 ms %d, worst %.1f ms (of %lld)",
                          w.over10, w.over30, w.worstMs, static_cast<long long>(w.count));
    // A negative stealShare means the share is unknown, and that part is left out.
    if (w.stealShare >= 0.0) {
        std::snprintf(line + n, sizeof line - n, "; CPU time taken by the hypervisor %.1f %%", 100.0 * w.stealShare);
    }
    return line;
}

// Each hole is matched with the largest stall within 0.5 s and with the counter differences
// between the last tick at or before it and the first tick after it. With ticks at 1, 2 and 3 s, a
// hole at 2.4 s uses ticks 2 and 3. With no tick after the hole the counts are left out; with no
// tick before it, the totals from the start are used.
std::vector<std::string> describeHoles(const DropoutResult& run, size_t most) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < run.holes.each.size() && i < most; ++i) {
        const auto& [atSeconds, lengthMs] = run.holes.each[i];
        // The tone's time and the watcher's agree within the output's latency
        // and the start, hence the half second around the hole.
        double stallMs = 0.0, stallAt = 0.0;
        for (const Stall& stall : run.wakeups.stalls) {
            const double at = std::chrono::duration<double>(stall.at - run.playedAt).count();
            if (std::fabs(at - atSeconds) < 0.5 && stall.lateMs > stallMs) {
                stallMs = stall.lateMs;
                stallAt = at;
            }
        }
        char line[200];
        int n = std::snprintf(line, sizeof line, "hole %.1f ms at %.2f s: ", lengthMs, atSeconds);
        if (stallMs > 0.0) {
            n += std::snprintf(line + n, sizeof line - n, "a stall of %.1f ms at %.2f s", stallMs, stallAt);
        } else {
            n += std::snprintf(line + n, sizeof line - n, "no stall above %.0f ms within 0.5 s", WakeupWatch::kStallMs);
        }
        // Late calls counted between the ticks just before and just after the hole.
        const DropoutResult::Tick* before = nullptr;
        const DropoutResult::Tick* after = nullptr;
        for (const DropoutResult::Tick& t : run.ticks) {
            if (t.at <= atSeconds) before = &t;
            if (t.at > atSeconds && after == nullptr) after = &t;
        }
        if (after != nullptr) {
            const double late = after->lateCalls - (before != nullptr ? before->lateCalls : 0.0);
            const double drops = after->dropouts - (before != nullptr ? before->dropouts : 0.0);
            std::snprintf(line + n, sizeof line - n,
                          "; in its second the engine counted %.0f late calls, %.0f dropouts", late, drops);
        }
        lines.emplace_back(line);
    }
    return lines;
}

}  // namespace qxtest
