// No dropouts on a busy machine: a steady tone through the stretcher (tempo
// 0.8) plays for 30 s on a private sound server at real-time priority while
// two processes at normal priority keep both cores busy. The engine's own
// count must stay at 0, and the server's monitor, recorded by parec into a
// large buffer of its own, must hold the tone without a hole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/qx.h"
#include "support/pipewire_server.h"
#include "support/pulse_server.h"
#include "support/test_util.h"

namespace {

constexpr int kRate = 48000;
constexpr double kPlaySeconds = 30.0;
constexpr double kTempo = 0.8;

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

// Holes in a recorded tone: runs of at least 1 ms below 1 % of full scale
// between the first and the last loud sample (a dropout is 2.5 ms or more of
// silence; a 440 Hz tone at 0.3 is that quiet for a sample or two at most).
struct Holes {
    int count = 0;
    double longestMs = 0.0;
    double toneSeconds = 0.0;
};

Holes findHoles(const std::vector<float>& x) {
    Holes h;
    size_t first = x.size(), last = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > 0.1f) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first >= last) return h;
    h.toneSeconds = static_cast<double>(last - first) / kRate;
    size_t run = 0;
    for (size_t i = first; i <= last; ++i) {
        if (std::fabs(x[i]) < 0.01f) {
            ++run;
            continue;
        }
        if (run >= kRate / 1000) {
            ++h.count;
            h.longestMs = std::max(h.longestMs, run * 1000.0 / kRate);
        }
        run = 0;
    }
    return h;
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

// parec on the monitor into `path` (raw mono float), with a 1 s buffer of its own.
pid_t startRecording(const std::string& monitor, const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::string device = "--device=" + monitor;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        dup2(fd, 1);
        execlp("parec", "parec", device.c_str(), "--format=float32le", "--rate=48000", "--channels=1",
               "--latency-msec=1000", "--raw", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd);
    return pid;
}

std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> x(bytes.size() / sizeof(float));
    std::memcpy(x.data(), bytes.data(), x.size() * sizeof(float));
    return x;
}

void playUnderLoad(const std::string& serverName) {
    qxtest::ScopedEnv realDevices("QUAVORA_NULL_AUDIO", nullptr);
    qxtest::TempDir dir("dropout");
    const std::string track = dir.file("tone.qpcm");
    ASSERT_TRUE(writeTone(track, kPlaySeconds * kTempo + 5.0));
    const std::string recording = dir.file("monitor.raw");

    Child busy1{startBusy()}, busy2{startBusy()};
    Child recorder{startRecording("qsink.monitor", recording)};
    ASSERT_GT(recorder.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    qx_handle h = qx_create(kRate);
    ASSERT_NE(h, 0);
    ASSERT_EQ(qx_set_track(h, 0, track.c_str()), 1);
    qx_set_track_gain(h, 0, 1.0f);
    qx_set_tempo(h, kTempo);
    ASSERT_EQ(qx_start(h), 1);
    qx_play(h);
    std::this_thread::sleep_for(std::chrono::duration<double>(kPlaySeconds));
    double stats[5] = {-1, -1, -1, -1, -1};
    const int n = qx_audio_stats(h, stats, 5);
    qx_stop(h);
    qx_destroy(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    recorder.stop();
    busy1.stop();
    busy2.stop();

    const Holes holes = findHoles(readFloats(recording));
    std::printf("%s: dropouts %.0f, late calls %.0f, render load median %.3f max %.3f, output buffer %.1f ms; "
                "monitor: %.2f s of tone, %d holes (longest %.1f ms)\n",
                serverName.c_str(), stats[0], stats[1], stats[2], stats[3], stats[4], holes.toneSeconds, holes.count,
                holes.longestMs);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(stats[0], 0.0) << "dropouts counted by the engine";
    EXPECT_EQ(holes.count, 0) << "holes heard in the monitor recording";
    // The recording holds the whole playback (else a hole could hide in what is missing).
    EXPECT_GT(holes.toneSeconds, kPlaySeconds - 3.0);
    // The buffer the server runs the stream with, as the engine reports it.
    EXPECT_GE(stats[4], 20.0);
    EXPECT_LE(stats[4], 100.0);
    EXPECT_GT(stats[3], 0.0);
}

TEST(Dropouts, HoleFinderSeesAHoleOfOneRenderRequest) {
    // The verdict's own instrument: a 2.5 ms hole in a recorded tone is found,
    // a clean tone has none.
    std::vector<float> x(kRate);
    for (int i = 0; i < kRate; ++i) x[i] = 0.3f * std::sin(2.0 * M_PI * 440.0 * i / kRate);
    EXPECT_EQ(findHoles(x).count, 0);
    std::fill(x.begin() + 20000, x.begin() + 20120, 0.0f);
    const Holes h = findHoles(x);
    EXPECT_EQ(h.count, 1);
    EXPECT_NEAR(h.longestMs, 2.5, 0.1);
}

TEST(Dropouts, NoneOnPulseAudioUnderLoad) {
    qxtest::PulseServer pulse(20.0, true);
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    playUnderLoad("PulseAudio");
}

TEST(Dropouts, NoneOnPipeWireUnderLoad) {
    qxtest::PipeWireServer pipewire;
    ASSERT_TRUE(pipewire.ok()) << pipewire.error();
    playUnderLoad("PipeWire");
}

}  // namespace
