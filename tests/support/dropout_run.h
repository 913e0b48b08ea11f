// Dropouts on a live device path: a steady 440 Hz tone through the stretcher
// plays on the current sound server (PULSE_SERVER, with a null sink "qsink"
// whose monitor is "qsink.monitor") while processes at normal priority keep
// cores busy; parec records the monitor into a large buffer of its own, and
// the recording is searched for holes. Used by the dropout test and the
// dropout benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/wakeup_watch.h"

namespace qxtest {

// Runs of at least 1 ms below 1 % of full scale between the first and the
// last loud sample of a recorded tone at `rate`.
struct Holes {
    int count = 0;
    double longestMs = 0.0;
    double toneSeconds = 0.0;
    // Each hole: seconds from the tone's first loud sample, and its length in ms.
    std::vector<std::pair<double, double>> each;
};
Holes findHoles(const std::vector<float>& samples, int rate);

struct DropoutOptions {
    double seconds = 30.0;
    double tempo = 0.8;
    int busyProcesses = 2;
    // Play the tone with paplay (the server's own client) asking for the same
    // target length as the engine instead of the engine: the benchmark's peer.
    bool peer = false;
    int peerLatencyMs = 40;
    // Meanwhile a real-time thread of this process wakes every millisecond
    // and notes how late it woke: what the machine itself did to any audio
    // client (a virtual machine's stalls, other real-time work).
    bool watchWakeups = false;
    // The runtime directory of a private PipeWire serving the run: its
    // graph's cycles are profiled meanwhile (pw-profiler), to count the
    // cycles in which its clients' nodes did not run in time.
    std::string pipeWireDir;
};

// The cycles of a PipeWire graph in a pw-profiler log, and those in which a
// follower node was woken but did not finish before the next one (the server
// then plays nothing from it for that cycle).
struct GraphCycles {
    int count = 0;
    int missed = 0;
};
GraphCycles countGraphCycles(const std::string& profilerLog);

struct DropoutResult {
    bool ok = false;
    std::string error;
    int values = 0;          // what qx_audio_stats returned at the end
    double stats[5] = {};    // dropouts, late calls, load median, load max, output buffer ms
    double worstLoad = 0.0;  // the largest render load seen (sampled every second)
    Holes holes;
    Wakeups wakeups;  // with watchWakeups
    GraphCycles graph;  // with pipeWireDir (count 0 if the profiler gave nothing)
    // When the tone was first heard (the engine's song position left its
    // start; paplay's start): a hole's time in the tone plus this is near
    // when it was heard (for paplay, give or take its start-up).
    std::chrono::steady_clock::time_point playedAt;
    // The engine's counts about once a second: seconds since playedAt,
    // dropouts and late calls so far.
    struct Tick {
        double at = 0.0, dropouts = 0.0, lateCalls = 0.0;
    };
    std::vector<Tick> ticks;
};

DropoutResult runDropouts(const DropoutOptions& options);

// One line per hole heard (at most `most`): where it was in the tone, the
// largest stall of the machine within half a second of it, and the late
// render calls the engine counted in the second around it.
std::vector<std::string> describeHoles(const DropoutResult& run, size_t most = 20);

// What the machine did to any real-time client during a run: its late
// wake-ups and the CPU time the hypervisor took.
std::string describeMachine(const Wakeups& wakeups);

}  // namespace qxtest
