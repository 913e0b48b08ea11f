// Audio-file benchmarks, run on demand (make bench), on the shipped library:
//  1. decoding 5-minute MP3, FLAC and M4A files to 48000 Hz cache files,
//     against `ffmpeg -i in -ar 48000 -f s16le out` of the same file; both
//     sides whole processes started alike (our side is quavora_files_tool),
//     alternated, with each side's fixed cost measured on a 1-second file;
//  2. the level of tones from 1 to 20 kHz after a 44100 -> 48000 Hz decode,
//     ours and ffmpeg's, against the source, and the strongest alias of a
//     sweep over the whole band;
//  3. peak memory of a decode, 1-minute against 30-minute files;
//  4. waveform of a 60-minute stereo cache file at 100 values a second,
//     against `cat file` to /dev/null, both whole processes, less each side's
//     cost on a 1-second cache file.
// Fixtures are made with sox, lame and ffmpeg into a work folder (argument 1,
// default files-work beside the executable) and kept for later runs.
// Argument 2 may pick parts: any of decode, response, memory, waveform
// separated by commas (default: all). Argument 3: rounds (default 7).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/qx.h"
#include "files/cache_format.h"
#include "process_timing.h"

namespace {

std::string work;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

long long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// A stereo music-like signal: a chord with vibrato and some noise.
std::string source(int secondsLong, const std::string& ext) {
    const std::string name = work + "/src-" + std::to_string(secondsLong) + "s";
    const std::string wav = name + ".wav";
    if (!exists(wav))
        shell("sox -r 44100 -n -c 2 -b 16 " + wav + " synth " + std::to_string(secondsLong) +
              " sine 220-660 sine 330 pinknoise vol 0.3 2>/dev/null");
    const std::string out = name + "." + ext;
    if (exists(out)) return out;
    if (ext == "mp3") shell("lame --quiet -b 192 " + wav + " " + out);
    else if (ext == "flac") shell("sox " + wav + " " + out);
    else if (ext == "m4a") shell("ffmpeg -v error -y -i " + wav + " -c:a aac -b:a 192k " + out);
    return out;
}

std::string tool;  // quavora_files_tool beside this executable
int rounds = 7;


using bench::median;

void printSides(const char* name, const bench::Side& a, const bench::Side& b) {
    std::printf("  %-9s %8.3f %8.3f %6.2f   %7.3f %7.3f   %8.3f %8.3f %6.2f %6.2f   %7.3f %7.3f\n", name,
                a.cpuMedian(), b.cpuMedian(), a.cpuMedian() / b.cpuMedian(), a.fixedMedian(), b.fixedMedian(),
                a.marginal(), b.marginal(), a.marginal() / b.marginal(), bench::pairedMarginalRatio(a, b),
                a.wallMedian(), b.wallMedian());
}

void printHeading(const char* peer) {
    std::printf("  %-9s %8s %8s %6s   %7s %7s   %8s %8s %6s %6s   %7s %7s\n", "", "cpu ours", peer, "ratio",
                "1s ours", peer, "marg our", peer, "RATIO", "paired", "wall us", peer);
}

void decodeAgainstFfmpeg() {
    std::printf("Decode of a 5-minute 44100 Hz stereo file to 48000 Hz: both sides whole processes\n"
                "(quavora_files_tool decode / ffmpeg -i IN -ar 48000 -f s16le OUT), CPU seconds (user + system),\n"
                "medians of %d alternated rounds after one warm-up each; 1s = the same on a 1-second file\n"
                "(start-up, loading, fixed work); marginal = 5-minute less 1-second; RATIO = ours / ffmpeg marginal;\n"
                "paired = the median of each round's own marginal ratio\n",
                rounds);
    printHeading("ffmpeg");
    for (const char* ext : {"mp3", "flac", "m4a"}) {
        const std::string in = source(300, ext);
        const std::string in1 = source(1, ext);
        const std::string ours = work + "/out.qpcm";
        const std::string theirs = work + "/out.raw";
        auto ffmpeg = [&](const std::string& from) {
            return bench::Command{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", from, "-ar", "48000", "-f", "s16le",
                                  theirs};
        };
        auto quavora = [&](const std::string& from) { return bench::Command{tool, "decode", from, ours, "48000"}; };
        bench::Side a, b;
        bench::alternate(quavora(in), ffmpeg(in), quavora(in1), ffmpeg(in1), rounds, a, b);
        printSides(ext, a, b);
        // The same quality on both sides: ffmpeg through libsoxr at 16-bit
        // precision, a filter of the class our cache files use (flat to
        // 20 kHz, images about 96 dB down); its default resampler is a
        // shorter filter: see the response below.
        auto ffmpegSoxr = [&](const std::string& from) {
            return bench::Command{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", from, "-af",
                                  "aresample=48000:resampler=soxr:precision=16", "-f", "s16le", theirs};
        };
        bench::Side c, d;
        bench::alternate(quavora(in), ffmpegSoxr(in), quavora(in1), ffmpegSoxr(in1), rounds, c, d);
        printSides((std::string(ext) + " soxr").c_str(), c, d);
    }
}

std::vector<int16_t> readS16(const std::string& path, size_t skipBytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<int16_t> out;
    if (f == nullptr) return out;
    std::fseek(f, static_cast<long>(skipBytes), SEEK_SET);
    int16_t block[4096];
    size_t n;
    while ((n = std::fread(block, 2, 4096, f)) > 0) out.insert(out.end(), block, block + n);
    std::fclose(f);
    return out;
}

// Level of the component at hz in the first channel of interleaved stereo,
// over the middle 80 % (projection onto a sine and a cosine).
double levelAt(const std::vector<int16_t>& x, double rate, double hz) {
    const size_t frames = x.size() / 2;
    double c = 0.0, s = 0.0;
    for (size_t i = frames / 10; i < frames * 9 / 10; ++i) {
        const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
        c += x[2 * i] * std::cos(phase);
        s += x[2 * i] * std::sin(phase);
    }
    return 2.0 * std::hypot(c, s) / (static_cast<double>(frames) * 0.8);
}

void frequencyResponse() {
    const double tones[] = {1000, 5000, 10000, 15000, 18000, 20000};
    // 2 s of all tones at once, 0.12 each, in both channels of a 16-bit WAV.
    const int frames = 2 * 44100;
    std::vector<int16_t> src(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        double v = 0.0;
        for (double hz : tones) v += 0.12 * std::sin(2.0 * M_PI * hz * i / 44100.0);
        src[2 * i] = src[2 * i + 1] = static_cast<int16_t>(std::lround(v * 32767.0));
    }
    const std::string wav = work + "/tones.wav";
    {
        FILE* f = std::fopen(wav.c_str(), "wb");
        auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
        auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
        const uint32_t bytes = static_cast<uint32_t>(src.size() * 2);
        std::fwrite("RIFF", 1, 4, f); u32(36 + bytes); std::fwrite("WAVEfmt ", 1, 8, f); u32(16); u16(1); u16(2);
        u32(44100); u32(44100 * 4); u16(4); u16(16); std::fwrite("data", 1, 4, f); u32(bytes);
        std::fwrite(src.data(), 2, src.size(), f);
        std::fclose(f);
    }
    const std::string ours = work + "/tones.qpcm";
    const std::string theirs = work + "/tones.raw";
    if (qx_decode(wav.c_str(), ours.c_str(), 48000) != 0) std::exit(1);
    shell("ffmpeg -v error -y -i " + wav + " -ar 48000 -f s16le " + theirs);
    const auto a = readS16(ours, 16);
    const auto b = readS16(theirs, 0);
    std::printf("Level after a 44100 -> 48000 Hz decode, dB against the source (tones of equal level)\n");
    std::printf("  %8s %9s %9s\n", "Hz", "ours", "ffmpeg");
    for (double hz : tones) {
        const double ref = levelAt(src, 44100, hz);
        std::printf("  %8.0f %+9.3f %+9.3f\n", hz, 20 * std::log10(levelAt(a, 48000, hz) / ref),
                    20 * std::log10(levelAt(b, 48000, hz) / ref));
    }
    // Each tone's image about 22050 Hz, folded back by the output rate when
    // it lies above 24000 Hz: what a filter lets through of it, dB full scale.
    std::printf("Images of the tones in the same output, dB full scale (goal: below -90)\n");
    std::printf("  %8s %9s %9s %9s\n", "tone Hz", "image Hz", "ours", "ffmpeg");
    for (double hz : tones) {
        if (hz < 15000) continue;
        double image = 44100.0 - hz;
        if (image > 24000.0) image = 48000.0 - image;
        std::printf("  %8.0f %9.0f %+9.1f %+9.1f\n", hz, image, 20 * std::log10(levelAt(a, 48000, image) / 32768.0),
                    20 * std::log10(levelAt(b, 48000, image) / 32768.0));
    }
}

// Peak resident size of a child process that decodes the file.
long peakKilobytes(const std::string& in) {
    const pid_t pid = fork();
    if (pid == 0) {
        int r = 0;
        if (!in.empty()) r = qx_decode(in.c_str(), (work + "/mem.qpcm").c_str(), 48000);
        _exit(r == 0 ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
    return usage.ru_maxrss;
}

void peakMemory() {
    std::printf("Peak resident memory of a decode to 48000 Hz (child process; the benchmark itself: %ld kB)\n",
                peakKilobytes(""));
    for (const char* ext : {"mp3", "m4a"}) {
        const long one = peakKilobytes(source(60, ext));
        const long thirty = peakKilobytes(source(1800, ext));
        std::printf("  %-4s 1 min: %7ld kB   30 min: %7ld kB   growth: %+ld kB\n", ext, one, thirty, thirty - one);
    }
}

// A cache file of random stereo samples at 44100 Hz.
std::string cacheFile(uint32_t secondsLong) {
    const std::string path = work + "/" + std::to_string(secondsLong) + "s.qpcm";
    const uint32_t frames = secondsLong * 44100u;
    if (fileSize(path) != 16 + 4LL * frames) {
        FILE* f = std::fopen(path.c_str(), "wb");
        unsigned char header[quavora::kCacheHeaderBytes];
        quavora::formatCacheHeader(header, quavora::CacheHeader{44100, 2, frames});
        std::fwrite(header, 1, sizeof header, f);
        std::mt19937 rng(7);
        std::vector<int16_t> block(2 * 44100);
        for (uint32_t s = 0; s < secondsLong; ++s) {
            for (auto& v : block) v = static_cast<int16_t>(rng());
            std::fwrite(block.data(), 2, block.size(), f);
        }
        std::fclose(f);
    }
    return path;
}

void waveformThroughput() {
    const std::string path = cacheFile(3600);
    const std::string path1 = cacheFile(1);
    const double mb = fileSize(path) / 1e6;
    // The page cache is warmed by the warm-up runs.
    bench::Side a, b;
    bench::alternate({tool, "waveform", path, "100"}, {"cat", path}, {tool, "waveform", path1, "100"}, {"cat", path1},
                     rounds, a, b);
    std::printf("Waveform of a 60-minute stereo cache file (%.0f MB) at 100 values a second against cat, both whole\n"
                "processes to /dev/null, CPU seconds, medians of %d alternated rounds after one warm-up each, warm\n"
                "page cache; 1s = the same on a 1-second cache file; RATIO = ours / cat marginal CPU; paired = the\n"
                "median of each round's own marginal ratio\n",
                mb, rounds);
    printHeading("cat");
    printSides("waveform", a, b);
    std::printf("  marginal throughput: waveform %.0f MB/s, cat %.0f MB/s, %.2f of cat's\n", mb / a.marginal(),
                mb / b.marginal(), b.marginal() / a.marginal());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '\0') {
        work = argv[1];
    } else {
        const std::string self = argv[0];
        const size_t slash = self.rfind('/');
        work = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/files-work";
    }
    shell("mkdir -p " + work);
    {
        const std::string self = argv[0];
        const size_t slash = self.rfind('/');
        tool = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/quavora_files_tool";
    }
    const std::string parts = argc > 2 && argv[2][0] != '\0' ? std::string(",") + argv[2] + ","
                                                              : ",decode,response,memory,waveform,";
    if (argc > 3) rounds = std::max(1, std::atoi(argv[3]));
    auto wanted = [&](const char* part) { return parts.find(std::string(",") + part + ",") != std::string::npos; };
    if (wanted("decode")) decodeAgainstFfmpeg();
    if (wanted("response")) frequencyResponse();
    if (wanted("memory")) peakMemory();
    if (wanted("waveform")) waveformThroughput();
    return 0;
}
