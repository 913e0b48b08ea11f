// MP3 export benchmark, run on demand (make bench): a 5-minute 44100 Hz stereo
// WAV encoded at 192 kbit/s CBR by encodeMp3 with the installed LAME, against
// the `lame` command-line tool with the same settings (CBR, quality 2, joint
// stereo, Info tag, no ID3 tag, no ReplayGain analysis) on the same file, each
// in a process of its own; and the peak memory of an export, 1-minute against
// 5-minute files. Fixtures go to a work folder (argument 1, default
// mp3-work beside the executable) and are kept for later runs.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "files/mp3_writer.h"

namespace {

std::string work;
const char* kLame = "/usr/lib/x86_64-linux-gnu/libmp3lame.so.0";

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string source(int minutes) {
    const std::string wav = work + "/src-" + std::to_string(minutes) + "min.wav";
    if (!exists(wav))
        shell("sox -r 44100 -n -c 2 -b 16 " + wav + " synth " + std::to_string(minutes * 60) +
              " sine 220-660 sine 330 pinknoise vol 0.3 2>/dev/null");
    return wav;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Run {
    double wall = 0;
    double cpu = 0;
    long peakKb = 0;
};

// Runs f in a child process (exit status 0 expected): wall and CPU time, peak memory.
Run child(const std::function<int()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(f());
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a run failed\n");
        std::exit(1);
    }
    auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {wall, tv(usage.ru_utime) + tv(usage.ru_stime), usage.ru_maxrss};
}

Run ours(const std::string& in, int kbps) {
    const std::string out = work + "/ours.mp3";
    return child([&] { return quavora::encodeMp3(in.c_str(), out.c_str(), kbps, kLame) == 0 ? 0 : 1; });
}

Run cli(const std::string& in, int kbps) {
    const std::string out = work + "/cli.mp3";
    const std::string rate = std::to_string(kbps);
    return child([&] {
        execlp("lame", "lame", "--quiet", "-q", "2", "--cbr", "-b", rate.c_str(), "-m", "j", "--noreplaygain",
               in.c_str(), out.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        work = argv[1];
    } else {
        const std::string self = argv[0];
        const size_t slash = self.rfind('/');
        work = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/mp3-work";
    }
    if (const char* lame = std::getenv("QX_LAME_LIBRARY")) kLame = lame;
    shell("mkdir -p " + work);
    const std::string five = source(5);
    const std::string one = source(1);

    constexpr int kRuns = 5;
    std::vector<double> aw, ac, bw, bc;
    for (int run = 0; run < kRuns; ++run) {
        const Run a = ours(five, 192);
        const Run b = cli(five, 192);
        aw.push_back(a.wall);
        ac.push_back(a.cpu);
        bw.push_back(b.wall);
        bc.push_back(b.cpu);
    }
    std::printf("MP3 export of a 5-minute 44100 Hz stereo WAV at 192 kbit/s, each in its own process\n"
                "(median of %d runs each, interleaved; ratio = ours / lame; goal: at most 1.05)\n", kRuns);
    std::printf("  wall: ours %.3f s, lame %.3f s, ratio %.3f\n", median(aw), median(bw), median(aw) / median(bw));
    std::printf("  cpu:  ours %.3f s, lame %.3f s, ratio %.3f\n", median(ac), median(bc), median(ac) / median(bc));
    struct stat a {}, b {};
    stat((work + "/ours.mp3").c_str(), &a);
    stat((work + "/cli.mp3").c_str(), &b);
    std::printf("  output: ours %lld bytes, lame %lld bytes\n", static_cast<long long>(a.st_size),
                static_cast<long long>(b.st_size));

    const long peakOne = ours(one, 192).peakKb;
    const long peakFive = ours(five, 192).peakKb;
    std::printf("Peak resident memory of an export (child process): 1 min %ld kB, 5 min %ld kB, growth %+ld kB\n",
                peakOne, peakFive, peakFive - peakOne);
    return 0;
}
