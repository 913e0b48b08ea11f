// Pitch accuracy and speed of the offline analysis against aubio's pitch
// detector (aubiopitch, yinfft and yin) on the same synthetic sung phrases with
// known pitch, in the same run.
//
// The corpus: ten voices from 82 Hz to 988 Hz, each singing a five-note phrase
// with glides between notes, vibrato, a formant-shaped harmonic spectrum and
// breath noise, separated by unvoiced stretches (silence, white noise, rumble).
// Both sides read the same 16-bit WAV file in a process of their own
// (quavora_files_tool pitch, aubiopitch), with the same window (4096 samples
// at 48000 Hz) and hop (480), and both are scored the same way: each frame at
// the time its program prints, moved by the one shift (whole milliseconds
// from -80 to +80) that suits that program best:
//   raw pitch accuracy: voiced frames whose estimate lies within 50 cents;
//   voicing recall: voiced frames given any pitch;
//   false alarm: unvoiced frames given a pitch.
// Speed, against yinfft: CPU time (user + system) of each whole process on about 600 s of the
// phrases and on 1 s of them (the fixed cost: start-up, loading, reading),
// medians of alternated rounds after one warm-up each; the headline is the
// ratio of the marginal costs (600 s less 1 s).
// Usage: pitch_accuracy_bench [work directory] [rounds]   (default: a directory under /tmp, 5)
#include <sys/stat.h>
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

#include "bench_wav.h"
#include "pitch_estimates.h"
#include "process_timing.h"

namespace {

constexpr int kRate = 48000;
constexpr int kHop = 480;  // 10 ms for every method
constexpr int kWindow = 4096;  // every method's window at 48000 Hz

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

using bench::Estimates;
using bench::readEstimates;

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

std::string tool;  // quavora_files_tool beside this executable

bench::Command oursCommand(const std::string& wav) { return {tool, "pitch", wav, std::to_string(kHop)}; }

bench::Command aubioCommand(const std::string& wav, const std::string& method) {
    return {"aubiopitch", "-i", wav, "-p", method, "-H", std::to_string(kHop), "-B", std::to_string(kWindow),
            "-s", "-45"};
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp/quavora-pitch-bench-" + std::to_string(getpid());
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    mkdir(dir.c_str(), 0755);
    {
        const std::string self = argv[0];
        const size_t slash = self.rfind('/');
        tool = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/quavora_files_tool";
    }
    const Corpus c = makeCorpus();
    const double seconds = static_cast<double>(c.audio.size()) / kRate;
    const std::string wav = dir + "/phrases.wav";
    bench::writeMonoWav(wav, c.audio, kRate);
    // For speed: the phrases over and over to about 600 s, and their first second.
    std::vector<float> longAudio;
    while (longAudio.size() < static_cast<size_t>(600) * kRate) longAudio.insert(longAudio.end(), c.audio.begin(), c.audio.end());
    const double longSeconds = static_cast<double>(longAudio.size()) / kRate;
    const std::string longWav = dir + "/phrases-long.wav";
    bench::writeMonoWav(longWav, longAudio, kRate);
    const std::string shortWav = dir + "/phrases-1s.wav";
    bench::writeMonoWav(shortWav, std::vector<float>(c.audio.begin(), c.audio.begin() + kRate), kRate);
    int voicedFrames = 0;
    for (float f : c.f0) voicedFrames += f > 0;
    std::printf("corpus: %.1f s at %d Hz, %.0f%% voiced, 10 voices 82-988 Hz; window %d, hop %d frames\n", seconds,
                kRate, 100.0 * voicedFrames / c.f0.size(), kWindow, kHop);

    struct Row {
        std::string name;
        Score s;
        double shift = 0;
        Estimates e;
        bench::Side ours, peer;  // speed against ours (ours filled for the aubio rows only)
    };
    std::vector<Row> rows;
    const char* const methods[] = {"yinfft", "yin"};
    // Accuracy: each program once on the corpus, scored at its best shift.
    auto scored = [&](const std::string& name, const std::string& outPath) {
        Row r{name, {}, 0.0, readEstimates(outPath), {}, {}};
        r.s = score(c, r.e, 0.0);
        for (int k = -80; k <= 80; ++k) {
            const double shift = k / 1000.0;
            const Score s = score(c, r.e, shift);
            if (s.rpa > r.s.rpa) {
                r.s = s;
                r.shift = shift;
            }
        }
        return r;
    };
    bench::runProcess(oursCommand(wav), wav + ".quavora.txt");
    rows.push_back(scored("quavora McLeod (4096, at 24 kHz)", wav + ".quavora.txt"));
    for (const char* m : methods) {
        bench::runProcess(aubioCommand(wav, m), wav + "." + m + ".txt");
        rows.push_back(scored(std::string("aubio ") + m + " (4096)", wav + "." + m + ".txt"));
    }
    // Speed: ours against yinfft, alternated (aubio's yin, quadratic in the
    // window, would take minutes a run at this length).
    for (int m = 0; m < 1; ++m)
        bench::alternate(oursCommand(longWav), aubioCommand(longWav, methods[m]), oursCommand(shortWav),
                         aubioCommand(shortWav, methods[m]), rounds, rows[1 + m].ours, rows[1 + m].peer);

    std::printf("%-34s %9s %9s %12s %9s\n", "method", "RPA<=50c", "recall", "false alarm", "scored at");
    for (const Row& r : rows)
        std::printf("%-34s %8.1f%% %8.1f%% %11.1f%% %+7.0f ms\n", r.name.c_str(), r.s.rpa, r.s.recall, r.s.falseAlarm,
                    r.shift * 1000.0);
    std::printf("\nCPU seconds (user + system) of whole processes on %.0f s of the phrases, hop %d, medians of %d\n"
                "alternated rounds after one warm-up each; 1s = the same on 1 s (start-up, loading, reading);\n"
                "marginal = %.0f s less 1 s; RATIO = ours / aubio marginal\n",
                longSeconds, kHop, rounds, longSeconds);
    std::printf("  %-8s %8s %8s %6s   %7s %7s   %8s %8s %6s\n", "aubio", "cpu ours", "aubio", "ratio", "1s ours",
                "aubio", "marg our", "aubio", "RATIO");
    for (int m = 0; m < 1; ++m) {
        const bench::Side& a = rows[1 + m].ours;
        const bench::Side& b = rows[1 + m].peer;
        std::printf("  %-8s %8.3f %8.3f %6.2f   %7.3f %7.3f   %8.3f %8.3f %6.2f\n", methods[m], a.cpuMedian(),
                    b.cpuMedian(), a.cpuMedian() / b.cpuMedian(), a.fixedMedian(), b.fixedMedian(), a.marginal(),
                    b.marginal(), a.marginal() / b.marginal());
    }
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
