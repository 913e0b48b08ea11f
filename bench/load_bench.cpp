// What loading the library costs a process, run on demand (make bench): CPU
// time (user + system) and peak resident memory of a process that only
// loads the shipped libquavora_audio.so, against an empty process started
// the same way (this program re-executed), and of one that loads it and then
// decodes a 1-second M4A file (the first use that opens FFmpeg) against one
// that decodes a 1-second WAV file (the built-in decoders). Medians of
// alternated rounds after one warm-up each.
//   load_bench [rounds] [library]   (default 15 rounds, the library built here)
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process_timing.h"

namespace {

struct Cost {
    double cpu;
    double peakMiB;
};

Cost run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s %s\n", argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "");
        std::exit(1);
    }
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {tv(usage.ru_utime) + tv(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// The child's part: load the library, then decode a file when one is named.
int child(const char* library, const char* source, const char* destination) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return 2;
    if (source == nullptr) return 0;
    auto decode = reinterpret_cast<int (*)(const char*, const char*, int)>(dlsym(handle, "qx_decode"));
    return decode != nullptr && decode(source, destination, 48000) == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--empty") return 0;
    if (argc >= 3 && std::string(argv[1]) == "--load")
        return child(argv[2], argc >= 5 ? argv[3] : nullptr, argc >= 5 ? argv[4] : nullptr);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const std::string self = "/proc/self/exe";
    char path[4096];
    const ssize_t n = readlink(self.c_str(), path, sizeof path - 1);
    if (n <= 0) return 1;
    path[n] = '\0';
    const std::string me = path;
    const std::string library = argc > 2 ? argv[2] : QX_AUDIO_LIBRARY;
    const std::string work = "/tmp/quavora-load-bench";
    std::system(("mkdir -p " + work).c_str());
    const std::string wave = work + "/1s.wav", m4a = work + "/1s.m4a";
    if (std::system(("sox -n -r 44100 -c 2 -b 16 " + wave + " synth 1 sine 440 2>/dev/null").c_str()) != 0 ||
        std::system(("ffmpeg -nostdin -loglevel error -y -i " + wave + " -c:a aac " + m4a).c_str()) != 0) {
        std::fprintf(stderr, "load_bench needs sox and ffmpeg\n");
        return 1;
    }
    const std::vector<std::vector<std::string>> commands = {
        {me, "--empty"},
        {me, "--load", library},
        {me, "--load", library, wave, work + "/wave.cache"},
        {me, "--load", library, m4a, work + "/m4a.cache"},
    };
    const char* names[] = {"empty process", "library loaded", "+ 1-s WAV decode", "+ 1-s M4A decode"};
    std::vector<std::vector<double>> cpu(commands.size()), peak(commands.size());
    for (const auto& c : commands) run(c);
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < commands.size(); ++i) {
            const Cost cost = run(commands[i]);
            cpu[i].push_back(cost.cpu);
            peak[i].push_back(cost.peakMiB);
        }
    }
    std::printf("Loading %s: whole processes, medians of %d alternated rounds after one warm-up each\n",
                library.c_str(), rounds);
    std::printf("  %-20s %10s %12s %14s %14s\n", "process", "CPU s", "peak MiB", "CPU - empty", "MiB - empty");
    const double cpu0 = bench::median(cpu[0]), peak0 = bench::median(peak[0]);
    for (size_t i = 0; i < commands.size(); ++i) {
        const double c = bench::median(cpu[i]), p = bench::median(peak[i]);
        std::printf("  %-20s %10.4f %12.1f %14.4f %14.1f\n", names[i], c, p, c - cpu0, p - peak0);
    }
    return 0;
}
