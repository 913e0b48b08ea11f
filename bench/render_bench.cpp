// Render cost per 480-frame device buffer at 48000 Hz against the 7 ms budget,
// with two stereo tracks stretched (tempo 0.8, +2 semitones) and with 16 tracks
// in direct mode; and the stretcher's CPU per second of audio against the
// rubberband command-line tool on the same audio with the same engine, options
// and ratios, in the same run.
//   render_bench [seconds of music, default 600]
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

#include "engine/engine.h"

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
    for (int64_t i = 0; i < frames; ++i) {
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
        e->setTrackGain(static_cast<int>(i), 0.5f);
    }
    e->tempoRequest.store(tempo);
    e->semitonesRequest.store(semitones);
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
    std::printf("  (%ld calls, %lld slow by the engine's own count, stretcher underrun frames %lld)\n", calls,
                static_cast<long long>(e->slowCallbacks.load()), e->stretcher->underrunFrames());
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

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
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

    // Stretcher against the command-line tool on the first minute (or less).
    const double cmpSeconds = std::min(seconds, 60.0);
    std::vector<int16_t> clip(first.begin(), first.begin() + static_cast<long>(2 * cmpSeconds * kRate));
    writeWav(dir + "/in.wav", clip);
    struct Case { double tempo, semitones; };
    for (const Case c : {Case{0.8, 2.0}, Case{1.25, -3.0}}) {
        const double ours = stretcherCpu(clip, c.tempo, c.semitones);
        char cmd[512];
        std::snprintf(cmd, sizeof cmd,
                      "rubberband -q -3 -R --window-short -T %.4f -p %.1f %s/in.wav %s/out.wav >/dev/null 2>&1",
                      c.tempo, c.semitones, dir.c_str(), dir.c_str());
        const double cli = cliCpu(cmd);
        const double outSeconds = cmpSeconds / c.tempo;
        std::printf("stretcher tempo %.2f %+.0f st: %.3f s CPU per s of output; rubberband CLI (-3 -R --window-short): %.3f; ratio %.2f\n",
                    c.tempo, c.semitones, ours / outSeconds, cli / outSeconds, ours / cli);
    }
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
