// Audio-file benchmarks, run on demand (make bench), through the plain
// functions of the shipped library:
//  1. decoding 5-minute MP3, FLAC and M4A files to 48000 Hz cache files,
//     against `ffmpeg -i in -ar 48000 -f s16le out` of the same file;
//  2. the level of tones from 1 to 20 kHz after a 44100 -> 48000 Hz decode,
//     ours and ffmpeg's, against the source;
//  3. peak memory of a decode, 1-minute against 30-minute files;
//  4. waveform of a 60-minute stereo cache file at 100 values a second,
//     against `cat file > /dev/null`.
// Fixtures are made with sox, lame and ffmpeg into a work folder (argument 1,
// default files-work beside the executable) and kept for later runs.
// Argument 2 may pick parts: any of decode, response, memory, waveform
// separated by commas (default: all).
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
std::string source(int minutes, const std::string& ext) {
    const std::string wav = work + "/src-" + std::to_string(minutes) + "min.wav";
    if (!exists(wav))
        shell("sox -r 44100 -n -c 2 -b 16 " + wav + " synth " + std::to_string(minutes * 60) +
              " sine 220-660 sine 330 pinknoise vol 0.3 2>/dev/null");
    const std::string out = work + "/src-" + std::to_string(minutes) + "min." + ext;
    if (exists(out)) return out;
    if (ext == "mp3") shell("lame --quiet -b 192 " + wav + " " + out);
    else if (ext == "flac") shell("sox " + wav + " " + out);
    else if (ext == "m4a") shell("ffmpeg -v error -y -i " + wav + " -c:a aac -b:a 192k " + out);
    return out;
}

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Timing {
    double wall = 0;
    double cpu = 0;  // user + system time of the process
};

// Runs f in a child process (exit status 0 expected); wall and CPU time.
Timing timeChild(const std::function<int()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(f());
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
    auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {wall, tv(usage.ru_utime) + tv(usage.ru_stime)};
}

void decodeAgainstFfmpeg() {
    std::printf("Decode of a 5-minute 44100 Hz stereo file to 48000 Hz, each in its own process\n"
                "(median of 5 runs each, interleaved; ratio = ours / ffmpeg)\n");
    std::printf("  %-5s %9s %9s %7s   %9s %9s %7s\n", "file", "wall ours", "ffmpeg", "ratio", "cpu ours", "ffmpeg",
                "ratio");
    for (const char* ext : {"mp3", "flac", "m4a"}) {
        const std::string in = source(5, ext);
        const std::string ours = work + "/out.qpcm";
        const std::string theirs = work + "/out.raw";
        std::vector<double> aw, ac, bw, bc;
        for (int run = 0; run < 5; ++run) {
            const Timing a = timeChild([&] { return qx_decode(in.c_str(), ours.c_str(), 48000) == 0 ? 0 : 1; });
            const Timing b = timeChild([&] {
                execlp("ffmpeg", "ffmpeg", "-v", "error", "-y", "-i", in.c_str(), "-ar", "48000", "-f", "s16le",
                       theirs.c_str(), static_cast<char*>(nullptr));
                return 127;
            });
            aw.push_back(a.wall);
            ac.push_back(a.cpu);
            bw.push_back(b.wall);
            bc.push_back(b.cpu);
        }
        std::printf("  %-5s %9.3f %9.3f %7.2f   %9.3f %9.3f %7.2f\n", ext, median(aw), median(bw), median(aw) / median(bw),
                    median(ac), median(bc), median(ac) / median(bc));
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
        const long one = peakKilobytes(source(1, ext));
        const long thirty = peakKilobytes(source(30, ext));
        std::printf("  %-4s 1 min: %7ld kB   30 min: %7ld kB   growth: %+ld kB\n", ext, one, thirty, thirty - one);
    }
}

void waveformThroughput() {
    const std::string path = work + "/60min.qpcm";
    const uint32_t frames = 60u * 60u * 44100u;
    if (fileSize(path) != 16 + 4LL * frames) {
        FILE* f = std::fopen(path.c_str(), "wb");
        unsigned char header[quavora::kCacheHeaderBytes];
        quavora::formatCacheHeader(header, quavora::CacheHeader{44100, 2, frames});
        std::fwrite(header, 1, sizeof header, f);
        std::mt19937 rng(7);
        std::vector<int16_t> block(2 * 44100);
        for (uint32_t s = 0; s < frames / 44100; ++s) {
            for (auto& v : block) v = static_cast<int16_t>(rng());
            std::fwrite(block.data(), 2, block.size(), f);
        }
        std::fclose(f);
    }
    const double mb = fileSize(path) / 1e6;
    std::vector<float> out(60 * 60 * 100 + 10);
    std::vector<double> a;
    std::vector<double> b;
    int count = 0;
    for (int run = 0; run < 5; ++run) {
        b.push_back(seconds([&] { shell("cat " + path + " > /dev/null"); }));
        a.push_back(seconds([&] { count = qx_waveform(path.c_str(), 100, out.data(), int(out.size())); }));
    }
    std::printf("Waveform of a 60-minute stereo cache file (%.0f MB, %d values; median of 5, warm page cache)\n", mb,
                count);
    std::printf("  waveform: %8.0f MB/s   cat: %8.0f MB/s   ratio: %.2f\n", mb / median(a), mb / median(b),
                median(b) / median(a));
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
    const std::string parts = argc > 2 ? std::string(",") + argv[2] + "," : ",decode,response,memory,waveform,";
    auto wanted = [&](const char* part) { return parts.find(std::string(",") + part + ",") != std::string::npos; };
    if (wanted("decode")) decodeAgainstFfmpeg();
    if (wanted("response")) frequencyResponse();
    if (wanted("memory")) peakMemory();
    if (wanted("waveform")) waveformThroughput();
    return 0;
}
