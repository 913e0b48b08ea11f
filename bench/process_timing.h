// Timing of whole processes for the benchmarks that compare the library with
// a command-line peer: both sides are started the same way (fork and exec of
// a program), their CPU time (user + system) and wall time are taken from
// wait4, each side gets one warm-up run, runs alternate A B A B so that a busy
// moment of the shared machine weighs on both alike, and the figures quoted
// are medians. The fixed cost of a process (start-up, loading, a 1-second
// input) is measured the same way and reported apart; the headline is the
// ratio of the marginal costs, long input less 1-second input.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

struct Timing {
    double wall = 0;
    double cpu = 0;  // user + system time of the process
};

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Runs argv[0] (found on PATH when it has no slash) with its standard output
// sent to outPath ("/dev/null" by default); exits the benchmark when the
// program fails, so that no figure comes from a failed run.
inline Timing runProcess(const std::vector<std::string>& argv, const std::string& outPath = "/dev/null") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const std::string& a : argv) line += a + " ";
        std::fprintf(stderr, "failed: %s\n", line.c_str());
        std::exit(1);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {wall, tv(usage.ru_utime) + tv(usage.ru_stime)};
}

// Medians of one side: the long input and the 1-second input.
struct Side {
    std::vector<double> cpu, wall, fixedCpu, fixedWall;
    double cpuMedian() const { return median(cpu); }
    double fixedMedian() const { return median(fixedCpu); }
    double marginal() const { return median(cpu) - median(fixedCpu); }
    double wallMedian() const { return median(wall); }
};

// The median over rounds of each round's own ratio of marginal costs (ours
// long less short over the peer's, the four runs of a round back to back):
// steadier than the ratio of the medians when the machine's speed drifts
// between rounds, as it does on a shared virtual machine.
inline double pairedMarginalRatio(const Side& ours, const Side& peer) {
    std::vector<double> ratios;
    const size_t n = std::min({ours.cpu.size(), ours.fixedCpu.size(), peer.cpu.size(), peer.fixedCpu.size()});
    for (size_t r = 0; r < n; ++r) {
        const double theirs = peer.cpu[r] - peer.fixedCpu[r];
        if (theirs > 0) ratios.push_back((ours.cpu[r] - ours.fixedCpu[r]) / theirs);
    }
    return median(ratios);
}

using Command = std::vector<std::string>;

// One warm-up run of each of the four commands, then `rounds` rounds of
// ours-long, peer-long, ours-short, peer-short.
inline void alternate(const Command& oursLong, const Command& peerLong, const Command& oursShort,
                      const Command& peerShort, int rounds, Side& ours, Side& peer,
                      const std::string& oursOut = "/dev/null", const std::string& peerOut = "/dev/null") {
    runProcess(oursLong, oursOut);
    runProcess(peerLong, peerOut);
    runProcess(oursShort, oursOut);
    runProcess(peerShort, peerOut);
    for (int r = 0; r < rounds; ++r) {
        Timing t = runProcess(oursLong, oursOut);
        ours.cpu.push_back(t.cpu);
        ours.wall.push_back(t.wall);
        t = runProcess(peerLong, peerOut);
        peer.cpu.push_back(t.cpu);
        peer.wall.push_back(t.wall);
        t = runProcess(oursShort, oursOut);
        ours.fixedCpu.push_back(t.cpu);
        ours.fixedWall.push_back(t.wall);
        t = runProcess(peerShort, peerOut);
        peer.fixedCpu.push_back(t.cpu);
        peer.fixedWall.push_back(t.wall);
    }
}

// CPU time of this thread, for the in-process comparisons.
inline double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace bench
