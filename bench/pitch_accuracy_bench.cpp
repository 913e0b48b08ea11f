// Pitch accuracy and speed of the offline analysis against aubio's pitch
// detector (aubiopitch, yinfft and yin) on the same synthetic sung phrases with
// known pitch, in the same run.
//
// The corpus: ten voices from 82 Hz to 988 Hz, each singing a five-note phrase
// with glides between notes, vibrato, a formant-shaped harmonic spectrum and
// breath noise, separated by unvoiced stretches (silence, white noise, rumble).
// Frames are scored at the centre of each method's analysis window:
//   raw pitch accuracy: voiced frames whose estimate lies within 50 cents;
//   voicing recall: voiced frames given any pitch;
//   false alarm: unvoiced frames given a pitch.
// Speed is CPU time per second of audio: ours on the analysing thread, aubio's
// of its whole process (reading the file included), and aubio's less what the
// same process spends on a 0.1 s file (start-up), the fairest figure for it.
// Usage: pitch_accuracy_bench [work directory]   (default: a directory under /tmp)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/qx.h"

namespace {

constexpr int kRate = 48000;
constexpr int kHop = 480;  // 10 ms for every method

struct Corpus {
    std::vector<float> audio;
    std::vector<float> f0;      // Hz, 0 where unvoiced
    std::vector<size_t> phraseStart;  // sample where each voice's phrase starts
    std::vector<double> phraseBase;   // its lowest note, Hz
};

double lorentz(double f, double centre, double width) {
    const double d = (f - centre) / width;
    return 1.0 / (1.0 + d * d);
}

// Amplitude of a harmonic at frequency f: 1/k roll-off shaped by three vowel formants.
double formant(double f, int vowel) {
    static const double kFormants[3][3] = {{730, 1090, 2440}, {570, 840, 2410}, {300, 2290, 3010}};  // a, o, i
    const double* F = kFormants[vowel % 3];
    return 0.15 + lorentz(f, F[0], 120) + 0.6 * lorentz(f, F[1], 150) + 0.3 * lorentz(f, F[2], 250);
}

void appendSilence(Corpus& c, double seconds, double noiseRms, bool rumble, std::mt19937& rng) {
    std::normal_distribution<double> g(0.0, 1.0);
    const int n = static_cast<int>(seconds * kRate);
    double lp = 0.0;
    for (int i = 0; i < n; ++i) {
        double v = g(rng) * noiseRms;
        if (rumble) {  // low-passed noise, the kind a room or a handled microphone makes
            lp += 0.02 * (g(rng) * noiseRms * 7.0 - lp);
            v = lp;
        }
        c.audio.push_back(static_cast<float>(v));
        c.f0.push_back(0.0f);
    }
}

void appendPhrase(Corpus& c, double base, int voice, double levelRms, std::mt19937& rng) {
    std::normal_distribution<double> g(0.0, 1.0);
    static const int kSteps[5] = {0, 2, 4, 2, -1};
    const double noteSeconds = 0.55, glideSeconds = 0.08;
    const int total = static_cast<int>(5 * noteSeconds * kRate);
    double phase[64] = {};
    double breath = 0.0;
    const double vibratoCents = 25.0 + 10.0 * (voice % 3);
    for (int i = 0; i < total; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const int note = std::min(4, static_cast<int>(t / noteSeconds));
        const double inNote = t - note * noteSeconds;
        double semis = kSteps[note];
        if (note > 0 && inNote < glideSeconds) {  // glide from the previous note
            const double u = inNote / glideSeconds;
            semis = kSteps[note - 1] + (kSteps[note] - kSteps[note - 1]) * (0.5 - 0.5 * std::cos(std::numbers::pi * u));
        }
        const double vibratoDepth = std::clamp((inNote - 0.15) / 0.1, 0.0, 1.0) * vibratoCents / 100.0;
        semis += vibratoDepth * std::sin(2.0 * std::numbers::pi * 5.5 * inNote);
        const double f = base * std::pow(2.0, semis / 12.0);
        // Attack and release of the phrase.
        const double env = std::min({1.0, t / 0.04, (total - i) / (0.05 * kRate)});
        double v = 0.0;
        for (int k = 1; k < 64 && k * f < 10000.0; ++k) {
            phase[k] += 2.0 * std::numbers::pi * k * f / kRate;
            if (phase[k] > 2.0 * std::numbers::pi) phase[k] -= 2.0 * std::numbers::pi;
            v += formant(k * f, voice) / k * std::sin(phase[k]);
        }
        breath += 0.3 * (g(rng) - breath);
        v = v * env * levelRms * 1.6 + breath * levelRms * 0.08;
        c.audio.push_back(static_cast<float>(v));
        c.f0.push_back(env >= 0.5 ? static_cast<float>(f) : 0.0f);
    }
}

Corpus makeCorpus() {
    Corpus c;
    std::mt19937 rng(2024);
    const double bases[] = {82.4, 110.0, 146.8, 196.0, 261.6, 349.2, 440.0, 587.3, 784.0, 987.8};
    const double levels[] = {0.1, 0.05, 0.15, 0.03, 0.1, 0.07, 0.12, 0.04, 0.08, 0.1};
    int voice = 0;
    for (double base : bases) {
        c.phraseStart.push_back(c.audio.size());
        c.phraseBase.push_back(base);
        appendPhrase(c, base, voice, levels[voice], rng);
        // Between phrases, in turn: silence, white noise, rumble.
        appendSilence(c, 0.6, voice % 3 == 1 ? 0.02 : 0.0003, voice % 3 == 2, rng);
        ++voice;
    }
    return c;
}

void writeWav(const std::string& path, const std::vector<float>& x) {
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(x.size() * 2);
    f.write("RIFF", 4); u32(36 + bytes); f.write("WAVEfmt ", 8); u32(16); u16(1); u16(1);
    u32(kRate); u32(kRate * 2); u16(2); u16(16); f.write("data", 4); u32(bytes);
    for (float v : x) {
        const int16_t s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        f.write(reinterpret_cast<const char*>(&s), 2);
    }
}

struct Estimates {
    std::vector<double> times;  // window centre, seconds
    std::vector<double> hz;     // 0 = no pitch
};

struct Score {
    double rpa = 0, recall = 0, falseAlarm = 0;
};

// Scores the frames whose centre lies in samples [from, to) (all by default).
Score score(const Corpus& c, const Estimates& e, double shiftSeconds, size_t from = 0, size_t to = SIZE_MAX) {
    int voiced = 0, correct = 0, given = 0, unvoiced = 0, alarms = 0;
    for (size_t i = 0; i < e.times.size(); ++i) {
        const long s = std::lround((e.times[i] + shiftSeconds) * kRate);
        if (s < 0 || s >= static_cast<long>(c.f0.size())) continue;
        if (static_cast<size_t>(s) < from || static_cast<size_t>(s) >= to) continue;
        const double truth = c.f0[static_cast<size_t>(s)];
        const bool has = e.hz[i] > 0;
        if (truth > 0) {
            ++voiced;
            given += has;
            correct += has && std::fabs(1200.0 * std::log2(e.hz[i] / truth)) <= 50.0;
        } else {
            ++unvoiced;
            alarms += has;
        }
    }
    return {voiced ? 100.0 * correct / voiced : 0, voiced ? 100.0 * given / voiced : 0,
            unvoiced ? 100.0 * alarms / unvoiced : 0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// CPU time (user + system) of `aubiopitch` run on the file with its output
// in outPath.
double aubioCpu(const std::string& wav, const std::string& method, const std::string& outPath) {
    const std::string hop = std::to_string(kHop);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
        execlp("aubiopitch", "aubiopitch", "-i", wav.c_str(), "-p", method.c_str(), "-H", hop.c_str(), "-B", "2048",
               "-s", "-45", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "aubiopitch failed on %s\n", wav.c_str());
        std::exit(1);
    }
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// One offline analysis of the corpus: its CPU time, the values in out.
double runOursOnce(const Corpus& c, std::vector<float>& out, int& n) {
    const int count = static_cast<int>(c.audio.size());
    out.assign(static_cast<size_t>(count / kHop + 1), 0.0f);
    const double t0 = threadCpu();
    n = qx_analyze_pitch(c.audio.data(), count, kRate, out.data(), static_cast<int>(out.size()),
                         static_cast<double>(kHop) / kRate, 0.9f, -45.0f);
    return threadCpu() - t0;
}

Estimates oursFrom(const std::vector<float>& out, int n) {
    Estimates e;
    const int window = 4096;
    for (int i = 0; i < n; ++i) {
        e.times.push_back((static_cast<double>(i) * kHop + window / 2.0) / kRate);
        e.hz.push_back(std::isnan(out[i]) ? 0.0 : 440.0 * std::pow(2.0, (out[i] - 69.0) / 12.0));
    }
    return e;
}

Estimates aubioFrom(const std::string& outPath) {
    Estimates e;
    std::ifstream in(outPath);
    double t, f;
    while (in >> t >> f) {
        e.times.push_back(t);
        e.hz.push_back(f);
    }
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp/quavora-pitch-bench-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    const Corpus c = makeCorpus();
    const double seconds = static_cast<double>(c.audio.size()) / kRate;
    const std::string wav = dir + "/phrases.wav";
    writeWav(wav, c.audio);
    const std::string shortWav = dir + "/short.wav";
    writeWav(shortWav, std::vector<float>(c.audio.begin(), c.audio.begin() + kRate / 10));
    int voicedFrames = 0;
    for (float f : c.f0) voicedFrames += f > 0;
    std::printf("corpus: %.1f s at %d Hz, %.0f%% voiced, 10 voices 82-988 Hz; hop %d frames\n", seconds, kRate,
                100.0 * voicedFrames / c.f0.size(), kHop);

    struct Row {
        std::string name;
        Score s;
        double speed;
        double shift;
        Estimates e;
        double startUp = 0;  // aubio: CPU of its start-up, per second of audio
    };
    std::vector<Row> rows;
    // CPU times: ours and each aubio method in turn, round after round, so
    // that a busy moment of the machine weighs on all of them alike.
    constexpr int kRounds = 11;
    const char* const methods[] = {"yinfft", "yin"};
    std::vector<double> oursRuns;
    std::vector<double> aubioRuns[2];
    std::vector<double> startUpRuns[2];
    std::vector<float> out;
    int n = 0;
    for (int r = 0; r < kRounds; ++r) {
        oursRuns.push_back(runOursOnce(c, out, n));
        for (int m = 0; m < 2; ++m) {
            aubioRuns[m].push_back(aubioCpu(wav, methods[m], wav + "." + methods[m] + ".txt"));
            startUpRuns[m].push_back(aubioCpu(shortWav, methods[m], shortWav + ".txt"));
        }
    }
    const double ourSpeed = median(oursRuns) / seconds;
    const Estimates ours = oursFrom(out, n);
    rows.push_back({"quavora McLeod (window 4096 -> 2048 @24 kHz)", score(c, ours, 0.0), ourSpeed, 0.0, ours});

    for (int m = 0; m < 2; ++m) {
        const Estimates a = aubioFrom(wav + "." + methods[m] + ".txt");
        // aubio stamps each frame by its hop, not by its window centre: score
        // it at the shift (multiples of the hop) that suits it best.
        Row best{std::string("aubio ") + methods[m] + " (buffer 2048)", score(c, a, 0.0), median(aubioRuns[m]) / seconds,
                 0.0, a};
        for (int k = -8; k <= 8; ++k) {
            const double shift = static_cast<double>(k) * kHop / kRate;
            const Score s = score(c, a, shift);
            if (s.rpa > best.s.rpa) {
                best.s = s;
                best.shift = shift;
            }
        }
        best.startUp = median(startUpRuns[m]) / seconds;
        rows.push_back(best);
    }

    std::printf("%-46s %9s %9s %12s %13s %9s %17s %9s\n", "method", "RPA<=50c", "recall", "false alarm",
                "CPU s/s audio", "vs ours", "less start-up", "vs ours");
    for (const Row& r : rows) {
        std::printf("%-46s %8.1f%% %8.1f%% %11.1f%% %13.5f %8.2fx", r.name.c_str(), r.s.rpa, r.s.recall,
                    r.s.falseAlarm, r.speed, r.speed / ourSpeed);
        if (r.startUp > 0) std::printf(" %17.5f %8.2fx", r.speed - r.startUp, (r.speed - r.startUp) / ourSpeed);
        if (r.shift != 0.0) std::printf("  (scored %+.0f ms)", r.shift * 1000.0);
        std::printf("\n");
    }
    std::printf("CPU times are medians of %d interleaved runs; aubio's are of its whole process (start-up and\n"
                "reading the file included), and less the same on a 0.1 s file\n", kRounds);
    std::printf("\nraw pitch accuracy per voice (lowest note of the phrase):\n%-10s", "voice");
    for (const Row& r : rows) std::printf(" %18.18s", r.name.c_str());
    std::printf("\n");
    for (size_t v = 0; v < c.phraseStart.size(); ++v) {
        const size_t to = v + 1 < c.phraseStart.size() ? c.phraseStart[v + 1] : c.audio.size();
        std::printf("%7.1f Hz", c.phraseBase[v]);
        for (const Row& r : rows) std::printf(" %17.1f%%", score(c, r.e, r.shift, c.phraseStart[v], to).rpa);
        std::printf("\n");
    }
    return 0;
}
