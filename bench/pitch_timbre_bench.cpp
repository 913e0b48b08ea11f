// Pitch accuracy of the offline analysis against aubio's yinfft on real
// recorded instrument and voice samples, frame by frame, in the same run.
//
// The corpus: for each of ten General MIDI programs (two voice kinds, three
// low instruments played below 130 Hz, five bright instruments) a melody of
// single notes with random pitch, length and loudness, separated by rests, is
// written as a MIDI file and rendered by fluidsynth (reverb and chorus off)
// through a sound font, whose samples are recordings of real voices and
// instruments. The reference is the notes played: a frame whose centre lies
// between a note's on and off is voiced at that note's equal-tempered pitch,
// any other frame (rests, including the release of the note before) is
// unvoiced.
//
// Development set: the FluidR3 GM sound font with one set of melodies.
// Held-out set: the MuseScore General and TimGM6mb sound fonts with other
// melodies; look at it only for the final figures.
//
// Both sides read the same mono 16-bit WAV file in a process of their own
// (quavora_files_tool pitch, aubiopitch -p yinfft) with the same window (4096
// samples at 48000 Hz), hop (480) and level gate (-45 dB), and both are scored
// the same way: each frame at the time its program prints, moved by the one
// shift (whole milliseconds from -80 to +80) that suits that program best on
// the set:
//   raw pitch accuracy: voiced frames whose estimate lies within 50 cents;
//   voicing recall: voiced frames given any pitch;
//   false alarm: unvoiced frames given a pitch.
// A third column can score another build of quavora_files_tool (the one
// before a change) in the same run.
//
// Speed, against yinfft (and the other build): CPU time (user + system) of
// each whole process on about 600 s of the development clips and on 1 s of
// them (the fixed cost), medians of alternated rounds after one warm-up each;
// the headline is the ratio of the marginal costs (600 s less 1 s).
//
// Usage: pitch_timbre_bench [work directory] [dev|heldout|all] [baseline quavora_files_tool] [rounds]
// (default: /tmp/quavora-timbre-bench, dev, none, 5). Rendered files and
// aubio's readings are kept in the work directory and reused.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_wav.h"
#include "pitch_estimates.h"
#include "process_timing.h"

namespace {

constexpr int kRate = 48000;
constexpr int kHop = 480;
constexpr int kWindow = 4096;

struct Program {
    const char* name;
    const char* kind;  // the group it is scored in
    int program;       // General MIDI program, 0-based
    int lowNote, highNote;
};

const Program kPrograms[] = {
    {"voice oohs", "solo voice", 53, 45, 79},
    {"choir aahs", "several voices", 52, 45, 79},
    {"cello", "below 130 Hz", 42, 36, 47},
    {"contrabass", "below 130 Hz", 43, 33, 47},
    {"bassoon", "below 130 Hz", 70, 34, 47},
    {"violin", "bright", 40, 55, 88},
    {"flute", "bright", 73, 60, 88},
    {"clarinet", "bright", 71, 50, 84},
    {"trumpet", "bright", 56, 55, 82},
    {"alto sax", "bright", 65, 49, 80},
};
const char* const kKinds[] = {"solo voice", "several voices", "below 130 Hz", "bright"};

struct SoundFont {
    const char* path;
    const char* label;
    bool heldOut;
    unsigned seed;
};

const SoundFont kFonts[] = {
    {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "fluidr3", false, 11},
    {"/usr/share/sounds/sf3/MuseScore_General_Full.sf3", "musescore", true, 23},
    {"/usr/share/sounds/sf2/TimGM6mb.sf2", "timgm6mb", true, 37},
};

struct Note {
    double on, off;  // seconds
    int key;
};

// A melody of about 30 s: single notes of 0.35-1.2 s, rests of 0.2-0.7 s.
std::vector<Note> melody(const Program& p, unsigned seed) {
    std::mt19937 rng(seed * 1000 + static_cast<unsigned>(p.program));
    std::uniform_int_distribution<int> key(p.lowNote, p.highNote);
    std::uniform_real_distribution<double> length(0.35, 1.2), rest(0.2, 0.7);
    std::vector<Note> notes;
    double t = 0.3;
    while (t < 30.0) {
        const double l = length(rng);
        notes.push_back({t, t + l, key(rng)});
        t += l + rest(rng);
    }
    return notes;
}

// A format-0 MIDI file at 1 ms per tick: the program, then the notes with velocities 50-120.
void writeMidi(const std::string& path, const Program& p, const std::vector<Note>& notes, unsigned seed) {
    std::mt19937 rng(seed * 7 + static_cast<unsigned>(p.program));
    std::uniform_int_distribution<int> velocity(50, 120);
    std::vector<uint8_t> track;
    track.reserve(32 + notes.size() * 16);
    auto varLen = [&](uint32_t v) {
        uint8_t bytes[5];
        int n = 0;
        bytes[n++] = v & 0x7f;
        while ((v >>= 7) != 0) bytes[n++] = static_cast<uint8_t>(0x80 | (v & 0x7f));
        while (n > 0) track.push_back(bytes[--n]);
    };
    long now = 0;
    auto event = [&](double seconds, std::initializer_list<uint8_t> bytes) {
        const long tick = std::lround(seconds * 1000.0);
        varLen(static_cast<uint32_t>(tick - now));
        now = tick;
        track.insert(track.end(), bytes);
    };
    event(0.0, {0xff, 0x51, 0x03, 0x0f, 0x42, 0x40});  // 1,000,000 us per quarter: 1 ms per tick at 1000 ticks
    event(0.0, {0xc0, static_cast<uint8_t>(p.program)});
    for (const Note& n : notes) {
        event(n.on, {0x90, static_cast<uint8_t>(n.key), static_cast<uint8_t>(velocity(rng))});
        event(n.off, {0x80, static_cast<uint8_t>(n.key), 0});
    }
    event(notes.back().off + 1.5, {0xff, 0x01, 0x01, ' '});  // room for the last release
    event(notes.back().off + 1.5, {0xff, 0x2f, 0x00});
    std::ofstream f(path, std::ios::binary);
    const uint8_t header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x03, 0xe8};
    f.write(reinterpret_cast<const char*>(header), sizeof header);
    const uint32_t size = static_cast<uint32_t>(track.size());
    const uint8_t trackHeader[] = {'M', 'T', 'r', 'k', static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                   static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    f.write(reinterpret_cast<const char*>(trackHeader), sizeof trackHeader);
    f.write(reinterpret_cast<const char*>(track.data()), static_cast<std::streamsize>(track.size()));
}

// 16-bit PCM WAV, every channel averaged into one.
bool readWavMono(const std::string& path, std::vector<float>& out, int& rate) {
    std::ifstream f(path, std::ios::binary);
    char riff[12];
    if (!f.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) return false;
    int channels = 0, bits = 0;
    char id[4];
    uint32_t size = 0;
    while (f.read(id, 4) && f.read(reinterpret_cast<char*>(&size), 4)) {
        if (std::memcmp(id, "fmt ", 4) == 0) {
            std::vector<char> fmt(size);
            f.read(fmt.data(), size);
            uint16_t ch, bps;
            uint32_t r;
            std::memcpy(&ch, fmt.data() + 2, 2);
            std::memcpy(&r, fmt.data() + 4, 4);
            std::memcpy(&bps, fmt.data() + 14, 2);
            channels = ch;
            rate = static_cast<int>(r);
            bits = bps;
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (channels < 1 || bits != 16) return false;
            std::vector<int16_t> pcm(size / 2);
            f.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
            const size_t frames = pcm.size() / static_cast<size_t>(channels);
            out.assign(frames, 0.0f);
            for (size_t i = 0; i < frames; ++i) {
                double s = 0;
                for (int c = 0; c < channels; ++c) s += pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
                out[i] = static_cast<float>(s / channels / 32768.0);
            }
            return true;
        } else {
            f.seekg(size + (size & 1), std::ios::cur);
        }
    }
    return false;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

struct Clip {
    const SoundFont* font;
    const Program* program;
    std::string wav;
    std::vector<Note> notes;
};

// Renders one melody to a mono WAV at 48000 Hz, its peak at -6 dBFS (kept when already there).
Clip render(const std::string& dir, const SoundFont& font, const Program& p) {
    Clip c{&font, &p, dir + "/" + font.label + "-" + std::to_string(p.program) + ".wav", melody(p, font.seed)};
    {  // the reference beside the audio, "on off key" a line, for looking into single frames
        std::ofstream notes(c.wav + ".notes.txt");
        for (const Note& n : c.notes) notes << n.on << ' ' << n.off << ' ' << n.key << '\n';
    }
    if (exists(c.wav)) return c;
    const std::string mid = dir + "/" + font.label + "-" + std::to_string(p.program) + ".mid";
    const std::string stereo = mid + ".stereo.wav";
    writeMidi(mid, p, c.notes, font.seed);
    bench::runProcess({"fluidsynth", "-n", "-i", "-q", "-R", "0", "-C", "0", "-r", std::to_string(kRate), "-g", "0.5",
                       "-O", "s16", "-T", "wav", "-F", stereo, font.path, mid});
    std::vector<float> x;
    int rate = 0;
    if (!readWavMono(stereo, x, rate) || rate != kRate || x.empty()) {
        std::fprintf(stderr, "cannot read %s\n", stereo.c_str());
        std::exit(1);
    }
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    if (peak > 0)
        for (float& v : x) v *= 0.5f / peak;
    bench::writeMonoWav(c.wav + ".part", x, kRate);
    std::rename((c.wav + ".part").c_str(), c.wav.c_str());
    std::remove(stereo.c_str());
    return c;
}

using bench::Estimates;
using bench::readEstimates;

struct Counts {
    long voiced = 0, correct = 0, given = 0, unvoiced = 0, alarms = 0;
    void add(const Counts& o) {
        voiced += o.voiced; correct += o.correct; given += o.given; unvoiced += o.unvoiced; alarms += o.alarms;
    }
    double rpa() const { return voiced ? 100.0 * correct / voiced : 0; }
    double recall() const { return voiced ? 100.0 * given / voiced : 0; }
    double falseAlarm() const { return unvoiced ? 100.0 * alarms / unvoiced : 0; }
};

// Frames whose shifted time falls before the first note or after the last
// note's release room are not scored; the rest are voiced inside a note, unvoiced outside.
Counts score(const Clip& c, const Estimates& e, double shift) {
    Counts k;
    const double end = c.notes.back().off + 1.0;
    size_t n = 0;
    for (size_t i = 0; i < e.times.size(); ++i) {
        const double t = e.times[i] + shift;
        if (t < 0.1 || t > end) continue;
        while (n < c.notes.size() && c.notes[n].off <= t) ++n;
        const bool voiced = n < c.notes.size() && c.notes[n].on <= t;
        const bool has = e.hz[i] > 0;
        if (voiced) {
            const double truth = 440.0 * std::pow(2.0, (c.notes[n].key - 69) / 12.0);
            ++k.voiced;
            k.given += has;
            k.correct += has && std::fabs(1200.0 * std::log2(e.hz[i] / truth)) <= 50.0;
        } else {
            ++k.unvoiced;
            k.alarms += has;
        }
    }
    return k;
}

struct Side {
    std::string name;
    std::vector<Estimates> estimates;  // one per clip
    double shift = 0;
};

// The one shift from -80 to +80 ms that gives the side its best raw pitch accuracy on the clips.
void chooseShift(Side& s, const std::vector<Clip>& clips) {
    double best = -1;
    for (int ms = -80; ms <= 80; ++ms) {
        Counts all;
        for (size_t i = 0; i < clips.size(); ++i) all.add(score(clips[i], s.estimates[i], ms / 1000.0));
        if (all.rpa() > best) {
            best = all.rpa();
            s.shift = ms / 1000.0;
        }
    }
}

void report(const char* title, const std::vector<Clip>& clips, const std::vector<Side>& sides) {
    std::printf("\n== %s: %zu clips ==\n", title, clips.size());
    std::printf("%-16s %7s", "kind", "frames");
    for (const char* what : {"RPA", "recall", "false al."})
        for (const Side& s : sides) std::printf(" %10.10s", (std::string(what) + " " + s.name).c_str());
    std::printf("\n");
    auto row = [&](const std::string& label, auto&& include) {
        std::vector<Counts> k(sides.size());
        for (size_t i = 0; i < clips.size(); ++i) {
            if (!include(clips[i])) continue;
            for (size_t s = 0; s < sides.size(); ++s) k[s].add(score(clips[i], sides[s].estimates[i], sides[s].shift));
        }
        std::printf("%-16.16s %7ld", label.c_str(), k[0].voiced + k[0].unvoiced);
        for (const Counts& c : k) std::printf(" %9.1f%%", c.rpa());
        for (const Counts& c : k) std::printf(" %9.1f%%", c.recall());
        for (const Counts& c : k) std::printf(" %9.1f%%", c.falseAlarm());
        std::printf("\n");
    };
    for (const Program& p : kPrograms) row(p.name, [&](const Clip& c) { return c.program == &p; });
    std::printf("%s\n", std::string(16 + 8 + 11 * 3 * sides.size(), '-').c_str());
    for (const char* kind : kKinds) row(kind, [&](const Clip& c) { return std::strcmp(c.program->kind, kind) == 0; });
    row("overall", [](const Clip&) { return true; });
    std::printf("scored at shift:");
    for (const Side& s : sides) std::printf("  %s %+.0f ms", s.name.c_str(), s.shift * 1000.0);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/quavora-timbre-bench";
    const std::string sets = argc > 2 ? argv[2] : "dev";
    const std::string baseline = argc > 3 ? argv[3] : "";
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    if (std::system("bash " QX_SOURCE_DIR "/bench/pitch_timbre_setup.sh") != 0) return 1;
    mkdir(dir.c_str(), 0755);
    std::string tool;
    {
        const std::string self = argv[0];
        const size_t slash = self.rfind('/');
        tool = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/quavora_files_tool";
    }
    std::printf("window %d, hop %d frames at %d Hz, gate -45 dB; ours at clarity 0.9\n", kWindow, kHop, kRate);
    for (bool heldOut : {false, true}) {
        if (sets == (heldOut ? "dev" : "heldout")) continue;
        std::vector<Clip> clips;
        for (const SoundFont& font : kFonts) {
            if (font.heldOut != heldOut) continue;
            for (const Program& p : kPrograms) clips.push_back(render(dir, font, p));
        }
        std::vector<Side> sides{{"ours", {}, 0}, {"aubio", {}, 0}};
        if (!baseline.empty()) sides.push_back({"before", {}, 0});
        for (const Clip& c : clips) {
            bench::runProcess({tool, "pitch", c.wav, std::to_string(kHop)}, c.wav + ".ours.txt");
            sides[0].estimates.push_back(readEstimates(c.wav + ".ours.txt"));
            const std::string aubioOut = c.wav + ".yinfft.txt";
            if (!exists(aubioOut))
                bench::runProcess({"aubiopitch", "-i", c.wav, "-p", "yinfft", "-H", std::to_string(kHop), "-B",
                                   std::to_string(kWindow), "-s", "-45"},
                                  aubioOut);
            sides[1].estimates.push_back(readEstimates(aubioOut));
            if (!baseline.empty()) {
                const std::string before = c.wav + ".before.txt";
                if (!exists(before)) bench::runProcess({baseline, "pitch", c.wav, std::to_string(kHop)}, before);
                sides[2].estimates.push_back(readEstimates(before));
            }
        }
        for (Side& s : sides) chooseShift(s, clips);
        report(heldOut ? "held-out set (MuseScore General, TimGM6mb)" : "development set (FluidR3 GM)", clips, sides);
    }

    // Speed: CPU time of whole processes on the development clips over and
    // over to about 600 s, and on their first second, alternated with aubio
    // and with the other build.
    std::vector<float> all, x;
    for (const Program& p : kPrograms) {
        const Clip c = render(dir, kFonts[0], p);
        int rate = 0;
        if (!readWavMono(c.wav, x, rate)) return 1;
        all.insert(all.end(), x.begin(), x.end());
    }
    std::vector<float> longAudio;
    while (longAudio.size() < static_cast<size_t>(600) * kRate) longAudio.insert(longAudio.end(), all.begin(), all.end());
    const std::string longWav = dir + "/speed-long.wav", shortWav = dir + "/speed-1s.wav";
    bench::writeMonoWav(longWav, longAudio, kRate);
    bench::writeMonoWav(shortWav, std::vector<float>(all.begin(), all.begin() + kRate), kRate);
    auto ours = [&](const std::string& wav) { return bench::Command{tool, "pitch", wav, std::to_string(kHop)}; };
    auto aubio = [&](const std::string& wav) {
        return bench::Command{"aubiopitch", "-i", wav, "-p", "yinfft", "-H", std::to_string(kHop), "-B",
                              std::to_string(kWindow), "-s", "-45"};
    };
    auto before = [&](const std::string& wav) { return bench::Command{baseline, "pitch", wav, std::to_string(kHop)}; };
    std::printf("\nCPU seconds (user + system) of whole processes on %.0f s, hop %d, medians of %d alternated rounds\n"
                "after one warm-up each; 1s = the same on 1 s (start-up, loading, reading); marginal = long less 1 s\n",
                static_cast<double>(longAudio.size()) / kRate, kHop, rounds);
    std::printf("  %-14s %8s %8s   %7s %7s   %8s %8s %6s\n", "against", "cpu ours", "peer", "1s ours", "peer",
                "marg our", "peer", "RATIO");
    auto race = [&](const char* name, const bench::Command& peerLong, const bench::Command& peerShort) {
        bench::Side a, b;
        bench::alternate(ours(longWav), peerLong, ours(shortWav), peerShort, rounds, a, b);
        std::printf("  %-14s %8.3f %8.3f   %7.3f %7.3f   %8.3f %8.3f %6.2f\n", name, a.cpuMedian(), b.cpuMedian(),
                    a.fixedMedian(), b.fixedMedian(), a.marginal(), b.marginal(), a.marginal() / b.marginal());
    };
    race("aubio yinfft", aubio(longWav), aubio(shortWav));
    if (!baseline.empty()) race("before", before(longWav), before(shortWav));
    return 0;
}
